// The site administration page: its calls go to /qv-admin/qv, and the frame panel is the first one.
qv.configure({ endpoint: "/qv-admin/qv" });
qv.start("master_pnl");

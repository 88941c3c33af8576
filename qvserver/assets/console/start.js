// The console page: its calls go to /qv, and the frame panel is the first one.
qv.configure({ endpoint: "/qv" });
qv.start("node_master_pnl");

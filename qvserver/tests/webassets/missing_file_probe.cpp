// Compiled alone by the test WebAssets.AMissingFileFailsTheBuild: naming a file the tree lacks
// must stop the compiler, with the name in its message.
#include "qvserver/src/webassets/web_assets.hpp"

std::size_t probe() { return qv::web_asset_index("shared/no-such-file.js"); }

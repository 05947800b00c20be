#pragma once
// The operator's content publisher (the program `publisher`):
//   game SOURCE OUT     OUT/manifest.json, OUT/data/<path>.kzp and, for large files, their chunks in
//                       OUT/chunks (tools/publish_chunks.h), to serve as the game base folder
//                       (tools/publish_game.h)
//   verify OUT          checks such a folder the way the launcher reads it, and with
//                       --root-key the release that signs it (tools/publish_verify.h)
//   news NEWS.json OUT  OUT/data.json and its pictures, to serve as the launcher base folder
//                       (tools/publish_news.h)
//   keys ...            the signing keys and what the root key signs (tools/publish_keys.h)
//   release KZPNEW      the signed release.json of a whole tree, written last
//                       (tools/publish_release.h)
//   upload KZPNEW REMOTE  that tree to an rclone remote in the safe order (tools/publish_upload.h)
//   status KZPNEW       what that release says and when it or its keys expire;
//                       its own exit statuses (tools/publish_status.h)
//   cost OUT            what OUT costs players, from the records of earlier releases
//                       (tools/publish_cost.h)
#include <string>
#include <vector>

#include "tools/publish_console.h"

namespace publisher {

// The program: arguments after the program name, in UTF-8. Exit status: 0
// done, 1 an error, 2 wrong usage.
int publisherMain(const std::vector<std::string>& arguments, Console& console);

}  // namespace publisher

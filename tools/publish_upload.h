#pragma once
// publisher upload: a published tree (KZPNEW, which holds launcher/ and
// game/) copied to any rclone remote (an S3-compatible store, GCS, Azure,
// B2, SFTP, a local folder), in the order that keeps what the remote serves
// whole while it moves:
//
//   chunks      game/chunks/<2 hex>/<16 hex>.kzc   new names only ever: no release in force names them
//   lists       game/chunks/<16 hex>.kzl           likewise
//   content     game/data/**.kzp, the launcher executable, news pictures, anything else served
//   news        launcher/data.json
//   manifests   game/manifest.json, launcher/manifest.json
//   release     launcher/release.json, which holds the keys document too
//
// Chunks and lists are content-addressed: copied straight to their names. A
// file of any other stage keeps its name across releases, so what differs is
// first copied below a private staging folder on the remote
// (REMOTE/.publisher-upload, which the shipped web server rules do not serve
// and no launcher asks for), all of it; then the rename phase moves it into
// place there stage by stage, by a rename where the remote has one. Until
// that phase the remote serves the previous release whole, and a kill
// mid-copy never leaves a cut file where a launcher reads. Each file goes
// only when the remote lacks it or holds other bytes (rclone's --checksum,
// or the size where the remote keeps no hash): a second run moves nothing,
// and a run after a failed one moves what is left.
//
// Never uploaded: the publisher's private folders, temporaries, any other
// name beginning with a dot (a game file's .kzp excepted), links; a secret
// key (.key) in the tree stops the upload before anything moves.
//
// --prune, after release.json, deletes from the remote's game folder the
// .kzp files, lists and chunks that neither the new release nor the one the
// remote served before this upload names (its manifest and lists read from
// the remote first): players mid-update and caches still holding the
// previous manifest find everything it names.
//
// rclone runs as a program with an argument vector (no shell); the remote
// string is one argument. Its log goes to a file of ours, read back: nothing
// of its configuration is printed, and a remote given with its parameters
// inline (":s3,access_key_id=...:bucket") is shown without them.
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/publish_console.h"

namespace publisher {

struct UploadOptions {
    std::filesystem::path tree;               // KZPNEW
    std::string remote;                       // the rclone remote path that serves as KZPNEW
    bool prune = false;                       // delete what neither this release nor the previous one names
    bool dryRun = false;                      // say what would move; move nothing
    std::filesystem::path rclone = "rclone";  // the program; a bare name is looked up in PATH
};
bool publishUpload(const UploadOptions& options, Console& console);

// The remote as messages show it: inline parameters (after the backend's
// name, up to its ':') left out, as they may hold credentials.
std::string shownRemote(std::string_view remote);

// Whether a path below KZPNEW (with '/') is never uploaded.
bool isPrivateUploadPath(std::string_view relative);

}  // namespace publisher

# The studio's configuration: copy to <source>/studio.cmake (or anywhere, and
# configure once with -DSTUDIO_CONFIG=/path/to/studio.cmake). Every preset
# reads it at every configure; a value set here is never reset by one
# (cmake/Studio.cmake). Any build option may be set here; unset ones keep
# their shipped defaults (CMakeLists.txt).

# A second channel (a public test realm) is the same file configured with
# -DLAUNCHER_CHANNEL=beta in a build folder of its own.
if(LAUNCHER_CHANNEL STREQUAL "beta")
  set(LAUNCHER_BASE_URL "https://cdn.example.com/beta/launcher/")
  set(GAME_BASE_URL "https://cdn.example.com/beta/game/")
else()
  set(LAUNCHER_BASE_URL "https://cdn.example.com/kzpnew/launcher/")
  set(GAME_BASE_URL "https://cdn.example.com/kzpnew/game/")
endif()
# Further servers holding the same tree, tried in order after the one above.
# set(LAUNCHER_MIRROR_URLS "https://mirror1.example.com/kzpnew/launcher/")
# set(GAME_MIRROR_URLS "https://mirror1.example.com/kzpnew/game/")

set(LAUNCHER_VERSION "v0.4.4")            # or -DLAUNCHER_VERSION=... at each release
set(CA_BUNDLE_PEM "${CMAKE_CURRENT_LIST_DIR}/roots.pem")
# set(LAUNCHER_ROOT_KEYS "<64 hex digits of root.pub>")
# set(LAUNCHER_ROOT_VERSION "1")

set(WEBSITE_URL "https://www.example.com/")
set(REGISTER_URL "https://www.example.com/register")
set(COMMUNITY_URL "https://forum.example.com/")
set(TOPUP_URL "https://www.example.com/topup")
set(FACEBOOK_URL "https://facebook.example/studio")
set(DISCORD_URL "https://discord.example/invite/studio")

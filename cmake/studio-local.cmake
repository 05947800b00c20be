# The development presets' values (STUDIO_DEFAULTS in CMakePresets.json): the
# local content server the tests and the demo start. They fill only what
# neither the studio file nor the build folder's cache gives.
set(LAUNCHER_BASE_URL "https://localhost:8443/kzpnew/launcher/")
set(GAME_BASE_URL "https://localhost:8443/kzpnew/game/")

/*
 * Gives each shared component pointer its one definition, null at start.
 */
#include "app/components.h"

Logger* theLogger = nullptr;
Window* theWindow = nullptr;
Downloader* theDownloader = nullptr;
Renderer* theRenderer = nullptr;
Updater* theUpdater = nullptr;

#pragma once
// The program-wide pointers to the five components. Each is null until program
// entry has constructed its instance and null again once it is deleted.
// Creation order: Logger, Window, Downloader, Renderer, Updater; destruction
// is the exact reverse.

class Logger;
class Window;
class Downloader;
class Renderer;
class Updater;

extern Logger* theLogger;
extern Window* theWindow;
extern Downloader* theDownloader;
extern Renderer* theRenderer;
extern Updater* theUpdater;

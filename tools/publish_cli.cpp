// The publisher's command line.
#include <algorithm>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "tools/publish_files.h"
#include "tools/publisher.h"
#include "update/content_rules.h"

namespace publisher {

namespace {

std::filesystem::path pathOf(const std::string& argument) {
    return nativePath(toWide(argument));
}

std::string checkBaseUrl(const std::string& url) {
    if (isWebUrl(url) && url.back() == '/')
        return {};
    return "must be an http:// or https:// address ending with '/'";
}

}  // namespace

int publisherMain(const std::vector<std::string>& arguments, Console& console) {
    CLI::App app("Publishes game content and news for the launcher.", "publisher");
    app.require_subcommand(1);

    std::string source;
    std::string out;
    GameOptions game;
    game.threads = std::max(1u, std::thread::hardware_concurrency());
    CLI::App* gameCommand =
        app.add_subcommand("game", "Compress SOURCE into OUT (manifest.json, data/<path>.kzp), the game base folder");
    gameCommand->add_option("SOURCE", source, "The game folder as players install it")->required();
    gameCommand->add_option("OUT", out, "The folder served as .../kzpnew/game/")->required();
    gameCommand->add_option("--level", game.level, "zstd level, 1 to 19")->check(CLI::Range(1, 19))
        ->capture_default_str();
    gameCommand->add_option("--threads", game.threads, "Files compressed at once (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    gameCommand->add_flag("--prune", game.prune, "Remove the .kzp files the new manifest no longer lists");
    gameCommand->add_flag("--rehash", game.rehash,
                          "Ignore what OUT/.publisher-cache.json remembers: read and hash every file in SOURCE, and "
                          "check every .kzp in OUT again (recompressing any that is not the published one)");
    gameCommand->add_option("--exclude", game.excludes,
                            "Leave out what matches GLOB (repeatable): * within a name, ** across folders, ? one "
                            "character; without a '/' it matches any file or folder name, with one the path from "
                            "SOURCE")
        ->type_name("GLOB")
        ->allow_extra_args(false);  // one pattern per --exclude: SOURCE and OUT may follow

    CLI::App* verifyCommand =
        app.add_subcommand("verify", "Check a published game folder the way the launcher reads it");
    verifyCommand->add_option("OUT", out, "The published game folder")->required();

    std::string document;
    NewsOptions news;
    CLI::App* newsCommand =
        app.add_subcommand("news", "Check the launcher's news and write them as OUT/data.json with their pictures");
    newsCommand->add_option("NEWS.json", document, "The news document; local pictures lie next to it")->required();
    newsCommand->add_option("OUT", out, "The folder served as .../kzpnew/launcher/")->required();
    newsCommand->add_option("--base-url", news.baseUrl, "The address OUT is served at, for local pictures")
        ->check(CLI::Validator(checkBaseUrl, "URL", "URL"));

    try {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, console.out, console.err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, console.out, console.err);
    } catch (const CLI::ParseError& error) {
        console.err << "error: " << printable(error.what()) << " (publisher --help shows the usage)\n" << std::flush;
        return 2;
    }

    if (gameCommand->parsed()) {
        game.source = pathOf(source);
        game.out = pathOf(out);
        return publishGame(game, console).ok ? 0 : 1;
    }
    if (verifyCommand->parsed())
        return verifyGame(pathOf(out), console) ? 0 : 1;
    news.document = pathOf(document);
    news.out = pathOf(out);
    return publishNews(news, console) ? 0 : 1;
}

}  // namespace publisher

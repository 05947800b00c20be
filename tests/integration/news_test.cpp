// The news stage against the local HTTPS content server.
#include <cstdlib>

#include <webp/encode.h>

#include "base/text.h"
#include "support/update_fixture.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"

namespace {

// A lossless WebP picture of one colour (straight BGRA).
std::string picture(int width, int height, std::uint32_t bgra) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, bgra);
    std::uint8_t* out = nullptr;
    std::size_t size =
        WebPEncodeLosslessBGRA(reinterpret_cast<const std::uint8_t*>(pixels.data()), width, height, width * 4, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

// A lossless WebP header declaring width x height, with no picture data.
std::string declaredOnly(int width, int height) {
    // VP8L stores each dimension less one in 14 bits, the width lowest: 16383 x 16383 becomes
    // 16382 | 16382 << 14. The bits left at the top stay 0.
    std::uint32_t bits = static_cast<std::uint32_t>(width - 1) | static_cast<std::uint32_t>(height - 1) << 14;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
    std::string chunk = "\x2f";
    // One signature byte, four of dimensions and 13 zeros make 18, an even length, so the RIFF
    // chunk needs no padding byte.
    chunk.append(reinterpret_cast<const char*>(&bits), 4).append(13, '\0');
    auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string file = "RIFF";
    // The RIFF size counts everything after itself: "WEBP", "VP8L" and the chunk's length field
    // are 12 bytes, and with the 18 of the chunk that makes 30.
    file += le32(static_cast<std::uint32_t>(12 + chunk.size()));
    file += "WEBPVP8L";
    file += le32(static_cast<std::uint32_t>(chunk.size()));
    return file + chunk;
}

struct News : UpdateFixture {
    std::unique_ptr<ui::Window> window;
    std::unique_ptr<ui::Renderer> renderer;
    std::vector<std::wstring> opened;
    update::StatusSnapshot status;

    void SetUp() override {
        UpdateFixture::SetUp();
        unsetenv("DISPLAY");
        window = std::make_unique<ui::Window>(L"KestrelonLauncherTest", L"Kestrelon Launcher Test");
        renderer = std::make_unique<ui::Renderer>(
            *window, ui::UiActions{[this](const std::wstring& url) { opened.push_back(url); }, {}, L"", {}});
        tree.publishGame({});
        tree.write("kzpnew/launcher/red.webp", picture(189, 112, 0xFFFF0000));
        tree.write("kzpnew/launcher/green.webp", picture(189, 112, 0xFF00FF00));
        tree.write("kzpnew/launcher/blue.webp", picture(300, 150, 0xFF0000FF));  // larger than the panel
    }

    std::string item(const std::string& image, const std::string& link, const std::string& title = "Title") {
        return "{\"image\": " + jsonString(server.url("kzpnew/launcher/" + image)) +
               ", \"title\": " + jsonString(title) +
               ", \"description\": \"A short text that wraps over a few lines of the card.\", "
               "\"date\": \"14 Dec 2026\", \"type\": \"Event\", \"link\": " +
               jsonString(link) + "}";
    }
    void publishNews(const std::string& json) { tree.write("kzpnew/launcher/data.json", json); }

    Outcome runNews(std::function<void(update::Updater&)> during = {}) {
        return run([this](update::StageContext& stage) { renderer->loadNews(stage); }, std::move(during));
    }

    // The frame after the stage, with the news shown once ready.
    std::uint32_t framePixel(update::Updater& updater, int x, int y) {
        updater.readStatus(status);
        ui::runLoopPass(*window, *renderer, status);
        return renderer->frame().pixels()[static_cast<std::size_t>(y) * ui::Window::width + x];
    }

    bool requested(const std::string& path) const {
        // One copy of the list supplies both iterators. Paths must match whole, with the leading
        // slash.
        auto r = server.requests();
        return std::find(r.begin(), r.end(), path) != r.end();
    }
};

}  // namespace

TEST_F(News, ThreeItemsBecomeThreeCardsWithTheirLinks) {
    const std::string thaiLink = "https://www.kestrelon.test/\xE0\xB8\x82\xE0\xB9\x88\xE0\xB8\xB2\xE0\xB8\xA7";
    publishNews("\xEF\xBB\xBF{\"news\": [" + item("red.webp", "https://a.test/1") + ", " +
                item("green.webp", thaiLink, "A title far too long for the width of one card, so it wraps") + ", " +
                item("blue.webp", "file:///etc/passwd") + "], \"other\": 1}");
    CurrentDir cwd(install.path());
    float progressAfterNews = -1;
    update::Updater updater(update::Updater::Links{open, downloader,
                                                   [&](update::StageContext& stage) {
                                                       renderer->loadNews(stage);
                                                       progressAfterNews = stage.report.snapshot().progress;
                                                   },
                                                   settings()});
    updater.waitForWorker();

    EXPECT_TRUE(updater.status().newsReady);
    // Four downloads, 25 points each: 0-25, 25-50, 50-75, 75-100.
    for (const char* path : {"data.json", "red.webp", "green.webp", "blue.webp"})
        EXPECT_TRUE(requested(std::string("/kzpnew/launcher/") + path)) << path;
    EXPECT_EQ(progressAfterNews, 100.0f);
    EXPECT_EQ(renderer->newsLinks()[1], thaiLink);  // kept as UTF-8
    // Each picture at (L + 7, T + 8) of its card, drawn at its own size.
    EXPECT_EQ(framePixel(updater, 419 + 7 + 50, 176 + 8 + 50), 0xFFFF0000u);
    EXPECT_EQ(framePixel(updater, 629 + 7 + 50, 176 + 8 + 50), 0xFF00FF00u);
    EXPECT_EQ(framePixel(updater, 839 + 7 + 190, 176 + 8 + 140), 0xFF0000FFu);
    // ...but only within the card: the rest of a larger picture is cut off.
    EXPECT_NE(framePixel(updater, 1043 + 1, 176 + 8 + 140), 0xFF0000FFu);

    // Clicks open the card's link, converted from UTF-8, but never a local file.
    auto click = [&](int x, int y) {
        window->native().post({platform::WindowEvent::Type::MouseMove, x, y});
        updater.readStatus(status);
        ui::runLoopPass(*window, *renderer, status);
        window->native().post({platform::WindowEvent::Type::LeftButtonUp});
        updater.readStatus(status);
        runLoopPass(*window, *renderer, status);
    };
    click(700, 300);
    click(900, 300);
    EXPECT_EQ(opened, std::vector<std::wstring>{base::toWide(thaiLink)});
}

TEST_F(News, OtherDocumentsShowWhatTheyHoldOrNothing) {
    struct Case {
        std::string json;
        bool ready;
        std::array<bool, 3> linked;
    };
    const std::string a = item("red.webp", "https://a.test/1");
    const Case cases[] = {
        {"not json", false, {}},
        {"{\"news\": {}}", false, {}},
        {"[1, 2, 3]", false, {}},
        {"{\"news\": []}", false, {}},
        {"{\"news\": [" + a + "]}", true, {true, false, false}},
        {"{\"news\": [1, " + a + ", \"x\"]}", true, {false, true, false}},
        {"{\"news\": [{\"title\": 5}, " + a + ", " + a + "]}", true, {false, true, true}},  // no link: no control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 30));
        window = std::make_unique<ui::Window>(L"KestrelonLauncherTest", L"Kestrelon Launcher Test");
        renderer = std::make_unique<ui::Renderer>(*window, ui::UiActions{});
        publishNews(c.json);
        CurrentDir cwd(install.path());
        update::Updater updater(update::Updater::Links{
            open, downloader, [this](update::StageContext& stage) { renderer->loadNews(stage); }, settings()});
        updater.waitForWorker();
        EXPECT_EQ(updater.status().newsReady, c.ready);
        for (int i = 0; i < 3 && c.ready; ++i)
            EXPECT_EQ(!renderer->newsLinks()[i].empty(), c.linked[i]) << i;
    }
}

TEST_F(News, ADocumentThatDidNotArriveIsLoggedSoAndShowsNoCards) {
    publishNews("{\"news\": [" + item("red.webp", "https://a.test/1") + "]}");
    server.override("/kzpnew/launcher/data.json", Behaviour::answer(503, "busy"));
    bool newsReady = true;
    runNews([&](update::Updater& u) {
        u.waitForWorker();
        newsReady = u.status().newsReady;
    });
    EXPECT_FALSE(newsReady);
    EXPECT_FALSE(requested("/kzpnew/launcher/red.webp"));
    EXPECT_NE(logText().find("News: data.json did not arrive (HTTP 503); none shown"), std::string::npos) << logText();
}

TEST_F(News, MoreThanThreeItemsUseTheFirstThree) {
    publishNews("{\"news\": [" + item("red.webp", "https://a.test/1") + ", " + item("green.webp", "https://a.test/2") +
                ", " + item("blue.webp", "https://a.test/3") + ", " + item("fourth.webp", "https://a.test/4") + "]}");
    EXPECT_EQ(runNews().status, L"Done!");
    // Looks at the requests rather than the cards, which shows the fourth item is dropped before
    // its picture is fetched.
    EXPECT_FALSE(requested("/kzpnew/launcher/fourth.webp"));
}

TEST_F(News, ClosingDuringTheDocumentOrAfterTheFirstPictureShowsNoCards) {
    publishNews("{\"news\": [" + item("red.webp", "https://a.test/1") + ", " + item("slow.webp", "https://a.test/2") +
                ", " + item("blue.webp", "https://a.test/3") + "]}");
    tree.write("kzpnew/launcher/slow.webp", std::string(50000, 's'));
    auto closeAndSee = [&](std::function<bool(const Outcome&)> when) {
        bool newsReady = true;
        open = true;
        server.clearRequests();
        runNews([&](update::Updater& u) {
            closeWhenStatus(L"Downloading launcher data...", open, when)(u);
            u.waitForWorker();
            newsReady = u.status().newsReady;
        });
        return newsReady;
    };

    server.override("/kzpnew/launcher/data.json", Behaviour::of(Behaviour::Kind::Stall));
    EXPECT_FALSE(closeAndSee({}));
    EXPECT_FALSE(requested("/kzpnew/launcher/red.webp"));

    server.clearOverrides();
    server.override("/kzpnew/launcher/slow.webp", Behaviour::trickle(20));
    EXPECT_FALSE(closeAndSee([](const Outcome& now) { return now.progress > 50.0f && now.progress < 75.0f; }));
    EXPECT_TRUE(requested("/kzpnew/launcher/red.webp"));
    EXPECT_FALSE(requested("/kzpnew/launcher/blue.webp"));
}

TEST_F(News, PicturesLargerThanTheWindowAreRefusedAndTheRestStayInTheirCards) {
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const platform::Extent windowSize{ui::Window::width, ui::Window::height};
    struct Case {
        std::string webp;
        bool decodes;
    };
    const Case cases[] = {
        {picture(ui::Window::width, ui::Window::height, 0xFF0000FF), true},
        {picture(ui::Window::width + 1, 1, 0xFF0000FF), false},
        {picture(1, ui::Window::height + 1, 0xFF0000FF), false},
        {declaredOnly(16383, 16383), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::Image::decodeWebP(bytes(c.webp), windowSize).width() > 0, c.decodes) << c.webp.size();

    tree.write("kzpnew/launcher/tall.webp", picture(189, 600, 0xFFFF0000));  // would reach over the status block
    tree.write("kzpnew/launcher/wide.webp", picture(ui::Window::width + 1, 20, 0xFF00FF00));
    tree.write("kzpnew/launcher/huge.webp", declaredOnly(16383, 16383));
    publishNews("{\"news\": [" + item("tall.webp", "https://a.test/1") + ", " + item("wide.webp", "https://a.test/2") +
                ", " + item("huge.webp", "https://a.test/3") + "]}");
    CurrentDir cwd(install.path());
    update::Updater updater(update::Updater::Links{
        open, downloader, [this](update::StageContext& stage) { renderer->loadNews(stage); }, settings()});
    updater.waitForWorker();

    ASSERT_TRUE(updater.status().newsReady);  // every card still shows its texts and takes its clicks
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(renderer->newsLinks()[i].empty()) << i;
    EXPECT_EQ(framePixel(updater, 419 + 7 + 50, 440), 0xFFFF0000u);
    for (int y : {441, 480, 500, 560})
        EXPECT_NE(framePixel(updater, 419 + 7 + 50, y), 0xFFFF0000u) << y;
    EXPECT_NE(framePixel(updater, 629 + 7 + 50, 176 + 8 + 10), 0xFF00FF00u);
}

#pragma once
// Renderer: composes the window's picture from the artwork, the update status
// and the news layer, runs the controls, and presents; counts frames for the
// once-a-second "FPS: {}" line. Main thread, except loadNews (the worker).
//
// Only what changed since the frame on screen is composed and presented
// again: nothing for an idle launcher, the status block for the worker's
// figures (at the pace of ui/frame_pacing.h), a control's picture for its
// hover.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics.h"
#include "ui/controls.h"
#include "ui/frame_pacing.h"
#include "ui/transfer_rate.h"
#include "ui/layout.h"

namespace update {
class StageContext;
struct StatusSnapshot;
}  // namespace update
class Logger;

namespace ui {

class Window;

// What the controls do, through the platform unless a test records them.
struct UiActions {
    std::function<void(const std::wstring& url)> openUrl;
    // Empty when the program started; else why not, in the system's words.
    std::function<std::string(const std::filesystem::path& program, const std::wstring& arguments)> startProgram;
    std::wstring launcherArguments;                    // passed on to the game unchanged
    std::array<std::string, layout::linkCount> links;  // website, register, community, top-up, Discord, Facebook
    // Repair: asks the worker for a full check and repair (never waits for it).
    std::function<void()> repair = {};

    // The shell, startProcess and the built-in links; the arguments from the
    // whole command line.
    static UiActions builtIn(const std::wstring& commandLine);
};

class Renderer {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    // logger (may be null) receives the frame-rate and destruction lines.
    Renderer(Window& window, UiActions actions, Clock clock = {}, Logger* logger = nullptr);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // One frame: controls, and when anything visible changed, compose and present.
    void drawFrame(const update::StatusSnapshot& status);
    void countFrame();

    // The launcher data and news stage (worker thread).
    void loadNews(update::StageContext& stage);

    // The last composed frame.
    const platform::Surface& frame() const { return backBuffer; }
    // Card links, valid once the news are ready.
    const std::array<std::string, layout::newsCount>& newsLinks() const { return links; }
    std::int64_t framesComposed() const { return composedCount; }
    // The speed and time-left line of the last composed frame (empty: none).
    const std::wstring& speedLine() const { return lastKey.speed; }
    // The status line of the last composed frame.
    const std::wstring& statusLine() const { return lastKey.status; }
    // Everything the worker's figures may touch: what a change of them alone presents.
    platform::RectI statusArea() const { return statusBlock; }

    // Columns of the fill picture shown for a percentage: truncated, never
    // below 0 or beyond the picture.
    static int fillWidth(float progress, int fullWidth);
    static std::wstring percentText(float progress);

    // The artwork, in resource order 102..113, 115..120.
    enum Art {
        Background,
        PlayDisabled,
        PlayNormal,
        Link0,
        Link1,
        Link2,
        Link3,
        Link4,
        Link5,
        CloseHighlight,
        NewsPanel,
        LinkBar,
        ProgressTrack,
        ProgressFill,
        PlayHover,
        RepairNormal,
        RepairHover,
        RepairDisabled,
        ArtCount
    };
    const platform::Image& art(Art which) const { return images[which]; }

private:
    // Everything a frame shows; equal keys, equal pictures.
    struct FrameKey {
        struct Visual {
            bool launcherReady = false, newsReady = false, gameReady = false, repairOffered = false;
            int hoveredLink = -1;
            bool playHovered = false, closeHovered = false, repairHovered = false;
            float progress = 0, fileProgress = 0;
            bool operator==(const Visual&) const = default;
        } visual;
        std::wstring status;  // compared on its own, to spare a copy per frame
        std::wstring speed;   // empty unless game files download
    };
    void compose(const FrameKey& key);
    platform::RectF artRect(Art which, layout::Position at) const;
    platform::RectI artBox(Art which, layout::Position at) const;
    // What differs on screen between two frames apart from the figures; nothing when they look the same.
    std::optional<platform::RectI> changedPart(const FrameKey::Visual& shown, const FrameKey::Visual& next) const;
    // The smallest block of whole pixels that holds every part.
    static platform::RectI statusBlockOf(std::initializer_list<platform::RectF> parts);
    void drawStatus(const FrameKey& key);
    void act(ControlsState::Action action, int index);

    Window& window;
    UiActions actions;
    Clock clock;
    Logger* logger = nullptr;
    // Shown instead of the worker's status once Play could not start the game.
    std::wstring playTrouble;
    FramePacer pacer;

    platform::Surface backBuffer;
    platform::Surface clearLayer;
    platform::Surface newsLayer;
    std::array<platform::Image, ArtCount> images;
    platform::FontCollection fontCollection;
    platform::Font font;
    platform::Font speedFont;
    TransferRate transferRate;
    platform::TextFormat statusFormat{platform::Align::Near, platform::Align::Far};
    platform::TextFormat percentFormat{platform::Align::Far, platform::Align::Far};
    platform::RectF statusRect;
    platform::RectF percentRect;
    platform::RectI statusBlock;  // everything drawStatus may touch
    std::uint32_t textColor = 0xFFFFFFFF;

    std::array<std::string, layout::newsCount> links;
    std::array<bool, layout::newsCount> linked = {false, false, false};

    std::int64_t lastFpsReport = 0;
    std::int32_t frameCount = 0;

    FrameKey lastKey;
    bool anyComposed = false;
    std::int64_t composedCount = 0;
};

}  // namespace ui

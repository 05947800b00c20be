// [SECTION] Construction and destruction
// [SECTION] The frame: controls, composition, status block, actions
// [SECTION] Frame counter
// [SECTION] News stage (worker thread)
#include "ui/renderer.h"

#include <algorithm>
#include <cmath>

#include <fmt/xchar.h>

#include "base/config.h"
#include "platform/log.h"
#include "platform/process.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/resource.h"
#include "ui/controls.h"
#include "ui/window.h"
#include "update/install_layout.h"
#include "content/news_document.h"
#include "update/stage_context.h"
#include "update/status_text.h"

namespace ui {

namespace {

constexpr int fontResource = 101;
// Indexed by Art: images[i] is decoded from entry i, so this order must follow the enumerators. A
// list shorter than ArtCount would still compile, with 0 as the id of each missing entry.
constexpr std::array<int, Renderer::ArtCount> artResources = {102, 103, 104, 105, 106, 107, 108, 109, 110,
                                                              111, 112, 113, 115, 116, 117, 118, 119, 120};
constexpr float statusFontSize = 14.0f;
constexpr float speedFontSize = 11.0f;
// Alpha comes first, as in the card colours: 0xB3 is 179 of 255, white at about 70 percent.
constexpr std::uint32_t speedColor = 0xB3FFFFFF;

constexpr wchar_t downloadingLauncherData[] = L"Downloading launcher data...";

// How one text of a news card is drawn. loadNews uses the same index for its fonts, these entries
// and its list of texts, so the three orders must agree.
struct CardText {
    float size;
    platform::TextFormat format;
    std::uint32_t argb;
};
// title, description, date, type
constexpr std::array<CardText, 4> cardTexts = {{
    {18.0f, {platform::Align::Center, platform::Align::Near}, 0xFFFFFFFF},
    {11.0f, {platform::Align::Near, platform::Align::Near}, 0x99FFFFFF},
    {10.0f, {platform::Align::Near, platform::Align::Far}, 0xFF939393},
    {16.0f, {platform::Align::Far, platform::Align::Far}, 0xFFFADCA8},
}};

// The smallest rectangle that holds both; an empty one adds nothing.
platform::RectI cover(platform::RectI a, platform::RectI b) {
    if (a.width <= 0 || a.height <= 0)
        return b;
    if (b.width <= 0 || b.height <= 0)
        return a;
    // The size comes from the outer edges, not from adding sizes: {10, 10, 5, 5} and {20, 12, 4,
    // 10} have right edges 15 and 24 and bottom edges 20 and 22, which gives {10, 10, 14, 12}.
    int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return {x, y, right - x, bottom - y};
}

}  // namespace

// ---------------------------------------------------------------- [SECTION] Construction and destruction

UiActions UiActions::builtIn(const std::wstring& commandLine) {
    // The links stand in the order of layout::linkButtonRects, because act looks them up by the
    // hovered button's index. No repair action is given here; act does nothing for Repair while it
    // is unset.
    return UiActions{
        [](const std::wstring& url) { platform::openUrl(url); },
        [](const std::filesystem::path& program, const std::wstring& arguments) {
            // An empty string means the program started. Any other text is the reason it did not,
            // which act logs.
            platform::ProcessStart start = tryStartProcess(program, arguments);
            return start.started ? std::string() : showStartFailure(start);
        },
        std::wstring(base::argumentsOf(commandLine)),
        {base::websiteUrl, base::registerUrl, base::communityUrl, base::topUpUrl, base::discordUrl, base::facebookUrl},
    };
}

// Without a clock of the caller's, the monotonic one is used. Members are initialised in the order
// the class declares them, so fontCollection must be declared before the two fonts built from it.
// The logger may be null and is tested before each use.
Renderer::Renderer(Window& window_, UiActions actions_, Clock clock_, Logger* logger_)
    : window(window_),
      actions(std::move(actions_)),
      clock(clock_ ? std::move(clock_) : Clock(platform::monotonicNanoseconds)),
      logger(logger_),
      backBuffer(Window::width, Window::height),
      clearLayer(Window::width, Window::height),
      newsLayer(Window::width, Window::height),
      fontCollection(platform::resource(fontResource)),
      font(fontCollection, statusFontSize),
      speedFont(fontCollection, speedFontSize) {
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i] = platform::Image::decodeWebP(platform::resource(artResources[i]));
    // For a track 600 pixels wide half is 300: the status text gets x 410 to 860 and the
    // percentage 751 to 1051.
    float half = static_cast<float>(images[ProgressTrack].width()) * 0.5f;
    statusRect = layout::statusRect(half);
    percentRect = layout::percentRect(half);
    // A frame in which only figures changed is clipped to this block, so it must hold everything
    // drawStatus draws. Anything added there has to be added here too, or its changes would not
    // reach the screen.
    statusBlock = statusBlockOf({statusRect, percentRect, layout::speedRect, artRect(ProgressTrack, layout::lowerTrack),
                                 artRect(ProgressTrack, layout::upperTrack), artRect(ProgressFill, layout::lowerFill),
                                 artRect(ProgressFill, layout::upperFill)});
    // Clicks pass through where the window shows nothing.
    const platform::Image& background = images[Background];
    window.setInputShape(background.pixels(), background.width(), background.height());
    lastFpsReport = clock();
    frameCount = 0;
}

Renderer::~Renderer() {
    if (logger)
        logger->log("Destroying Renderer...");
}

// ---------------------------------------------------------------- [SECTION] The frame

int Renderer::fillWidth(float progress, int fullWidth) {
    // A 200 pixel fill at 37.7 percent gives 75.4, so 75 columns; a part of a column is dropped.
    float columns = static_cast<float>(fullWidth) / 100.0f * progress;
    // Written as a negated test because each comparison with NaN is false. Converting NaN to int
    // below would be undefined.
    if (!(columns > 0.0f))  // also NaN
        return 0;
    // Progress above 100 stops at the full picture, which also keeps the conversion to int in
    // range.
    if (columns >= static_cast<float>(fullWidth))
        return fullWidth;
    return static_cast<int>(columns);
}

// Not limited as the bar is: 104 reads "104.00%" while the fill stays at its full width.
std::wstring Renderer::percentText(float progress) {
    return fmt::format(L"{:.2f}%", progress);
}

// Turns the snapshot and the pointer into a FrameKey, compares it with the key of the frame on
// screen, and draws only the part that differs, if the pacer admits it. A click is carried out
// whether or not a frame is presented.
void Renderer::drawFrame(const update::StatusSnapshot& status) {
    ControlsInput input;
    input.mouseX = window.mouseX;
    input.mouseY = window.mouseY;
    input.clicked = window.clicked;
    input.launcherReady = status.launcherReady;
    input.newsReady = status.newsReady;
    input.gameReady = status.gameReady;
    input.repairOffered = status.repairOffered;
    // Until then newsLinked keeps its default of three linked cards, which does no harm:
    // evaluateControls looks at it only when newsReady is set.
    if (input.newsReady)  // the worker wrote them before it set the flag
        input.newsLinked = linked;
    ControlsState controls = evaluateControls(input);
    if (controls.handCursor)
        window.cursor = Cursor::Hand;

    // Holds what compose needs to know about this frame. A new input that alters the picture must
    // become part of the key, or its change would not cause a frame.
    FrameKey key;
    FrameKey::Visual& visual = key.visual;
    visual.launcherReady = input.launcherReady;
    visual.newsReady = input.newsReady;
    visual.gameReady = input.gameReady;
    visual.repairOffered = input.repairOffered;
    visual.repairHovered = controls.repairHovered;
    visual.hoveredLink = controls.hoveredLink;
    visual.playHovered = controls.playHovered;
    visual.closeHovered = controls.closeHovered;
    visual.progress = status.progress;
    visual.fileProgress = status.fileProgress;
    std::int64_t now = clock();
    // Outside a download key.speed stays empty, so drawStatus leaves the line out, and its
    // disappearance counts as a changed figure.
    if (status.downloadingGame) {
        transferRate.add(now, status.bytesReceived);
        key.speed = transferRateText(transferRate.bytesPerSecond(), status.bytesLeft);
    } else {
        transferRate.clear();
    }
    // Compared with the frame on screen, so that figures held back by the
    // pacer still show once their time comes.
    const std::wstring& text = playTrouble.empty() ? status.text : playTrouble;
    // Once act has set playTrouble, it stands in for the worker's text from the next frame on.
    bool statusChanged = text != lastKey.status;
    bool figuresChanged = statusChanged || key.speed != lastKey.speed || visual.progress != lastKey.visual.progress ||
                          visual.fileProgress != lastKey.visual.fileProgress;
    // Before the first composition the back buffer holds no frame to compare with, so the whole
    // window is due.
    std::optional<platform::RectI> others =
        anyComposed ? changedPart(lastKey.visual, visual) : platform::RectI{0, 0, Window::width, Window::height};
    // Other goes before Figures: when a hover and a percentage change together, both show at once
    // instead of waiting for the interval.
    FrameChange change = others ? FrameChange::Other : figuresChanged ? FrameChange::Figures : FrameChange::None;
    if (pacer.admit(change, now)) {
        platform::RectI part = others ? *others : statusBlock;
        // lastKey is about to record the new figures as shown. If a hover frame left the status
        // block out, the next comparison would find no difference and the old figures would stay
        // on screen.
        if (figuresChanged)
            part = cover(part, statusBlock);
        // An unchanged text is taken over from lastKey without copying. This has to come before
        // lastKey is replaced, and after the comparisons above that still read it.
        if (statusChanged)
            key.status = text;
        else
            key.status.swap(lastKey.status);
        lastKey = std::move(key);
        // Every layer is drawn again, but only within the part: the rest of
        // the back buffer already holds the frame on screen.
        backBuffer.clip(part);
        // Takes lastKey because key has just been moved from.
        compose(lastKey);
        backBuffer.clip(std::nullopt);
        window.present(backBuffer, part);
        anyComposed = true;
        ++composedCount;
    }
    // Comes after drawing, so a message set by act is first seen in the next pass. The pacer has
    // no say here: a click in a refused frame still counts.
    if (controls.action != ControlsState::Action::None)
        act(controls.action, controls.index);
    countFrame();
}

// Draws from back to front, so the order of the calls decides what covers what.
void Renderer::compose(const FrameKey& key) {
    // Wipes the old frame first. The layers after it are blended, and translucent pixels would
    // build up from frame to frame without this.
    backBuffer.copyFrom(clearLayer, layout::backgroundWidth, layout::backgroundHeight);
    backBuffer.blend(images[Background], 0, 0);
    drawStatus(key);
    const FrameKey::Visual& v = key.visual;
    if (v.launcherReady) {
        backBuffer.blend(images[LinkBar], layout::linkBarPosition.x, layout::linkBarPosition.y);
        // The six link highlights must be consecutive in Art, starting at Link0, in the order of
        // the buttons. They lie over the link bar, so they come after it.
        if (v.hoveredLink >= 0) {
            auto at = layout::linkHighlightPositions[static_cast<std::size_t>(v.hoveredLink)];
            backBuffer.blend(images[Link0 + v.hoveredLink], at.x, at.y);
        }
    }
    if (v.newsReady)
        backBuffer.blend(newsLayer, 0, 0, layout::backgroundWidth, layout::backgroundHeight);
    // Disabled is tested first, so a button that is not ready cannot show its hover picture.
    Art play = !v.gameReady ? PlayDisabled : v.playHovered ? PlayHover : PlayNormal;
    backBuffer.blend(images[play], layout::playPosition.x, layout::playPosition.y);
    Art repair = !v.repairOffered ? RepairDisabled : v.repairHovered ? RepairHover : RepairNormal;
    backBuffer.blend(images[repair], layout::repairPosition.x, layout::repairPosition.y);
    if (v.closeHovered)
        backBuffer.blend(images[CloseHighlight], layout::closeHighlightPosition.x, layout::closeHighlightPosition.y);
}

platform::RectF Renderer::artRect(Art which, layout::Position at) const {
    return {static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(images[which].width()),
            static_cast<float>(images[which].height())};
}

// The same box as artRect in whole pixels, for clipping; artRect serves statusBlockOf, which works
// in floats.
platform::RectI Renderer::artBox(Art which, layout::Position at) const {
    return {at.x, at.y, images[which].width(), images[which].height()};
}

// Finds what must be redrawn apart from the figures. No value means that at most the figures
// differ, which drawFrame judges by itself.
std::optional<platform::RectI> Renderer::changedPart(const FrameKey::Visual& shown,
                                                     const FrameKey::Visual& next) const {
    // With the shown progress values put into a copy, one comparison covers every other member,
    // including any added later.
    FrameKey::Visual withShownFigures = next;
    withShownFigures.progress = shown.progress;
    withShownFigures.fileProgress = shown.fileProgress;
    if (withShownFigures == shown)
        return std::nullopt;
    const platform::RectI whole{0, 0, Window::width, Window::height};
    // The link bar and the news layer come once a run: the whole frame.
    if (next.launcherReady != shown.launcherReady || next.newsReady != shown.newsReady)
        return whole;
    platform::RectI part;
    if (next.hoveredLink != shown.hoveredLink) {
        // Both highlights count: the old one has to be erased and the new one drawn. From link 0
        // to link 2 the part spans both boxes and the gap between; -1 stands for no link and adds
        // nothing.
        for (int link : {shown.hoveredLink, next.hoveredLink})
            if (link >= 0)
                part = cover(part, artBox(static_cast<Art>(Link0 + link),
                                          layout::linkHighlightPositions[static_cast<std::size_t>(link)]));
    }
    if (next.closeHovered != shown.closeHovered)
        part = cover(part, artBox(CloseHighlight, layout::closeHighlightPosition));
    // All three pictures are covered, since the one going away may be larger than the one that
    // replaces it.
    if (next.gameReady != shown.gameReady || next.playHovered != shown.playHovered)
        for (Art play : {PlayDisabled, PlayNormal, PlayHover})
            part = cover(part, artBox(play, layout::playPosition));
    if (next.repairOffered != shown.repairOffered || next.repairHovered != shown.repairHovered)
        for (Art repair : {RepairNormal, RepairHover, RepairDisabled})
            part = cover(part, artBox(repair, layout::repairPosition));
    // A difference no part above names is drawn whole rather than missed.
    if (part.width <= 0 || part.height <= 0)
        return whole;
    return part;
}

platform::RectI Renderer::statusBlockOf(std::initializer_list<platform::RectF> parts) {
    // The edges start inside out, so the first rectangle replaces them, and an empty list ends
    // with a size of 0.
    float left = static_cast<float>(Window::width), top = static_cast<float>(Window::height), right = 0, bottom = 0;
    for (const platform::RectF& r : parts) {
        left = std::min(left, r.x);
        top = std::min(top, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
    }
    // Whole pixels, one more on each side for anti-aliased edges.
    int x = std::max(static_cast<int>(std::floor(left)) - 1, 0), y = std::max(static_cast<int>(std::floor(top)) - 1, 0);
    // Rounded outwards, then kept within the window. The speed line alone, {410, 511, 205, 16},
    // would become x 409 to 616 and y 510 to 528, so {409, 510, 207, 18}.
    int x2 = std::min(static_cast<int>(std::ceil(right)) + 1, Window::width);
    int y2 = std::min(static_cast<int>(std::ceil(bottom)) + 1, Window::height);
    return {x, y, std::max(x2 - x, 0), std::max(y2 - y, 0)};
}

void Renderer::drawStatus(const FrameKey& key) {
    backBuffer.blend(images[ProgressTrack], layout::lowerTrack.x, layout::lowerTrack.y);
    backBuffer.blend(images[ProgressTrack], layout::upperTrack.x, layout::upperTrack.y);
    const platform::Image& fill = images[ProgressFill];
    // The bar grows by drawing more columns of the one fill picture, laid over its track.
    backBuffer.blend(fill, layout::lowerFill.x, layout::lowerFill.y, fillWidth(key.visual.progress, fill.width()));
    backBuffer.blend(fill, layout::upperFill.x, layout::upperFill.y, fillWidth(key.visual.fileProgress, fill.width()));
    backBuffer.drawText(key.status, font, statusRect, statusFormat, textColor);
    backBuffer.drawText(percentText(key.visual.progress), font, percentRect, percentFormat, textColor);
    if (!key.speed.empty())
        backBuffer.drawText(key.speed, speedFont, layout::speedRect, {}, speedColor);
}

// The index is valid only for OpenLink and OpenNews, the two cases that use it; for the others
// evaluateControls leaves it at -1.
void Renderer::act(ControlsState::Action action, int index) {
    switch (action) {
    case ControlsState::Action::OpenLink:
    case ControlsState::Action::OpenNews: {
        auto at = static_cast<std::size_t>(index);
        const std::string& url = action == ControlsState::Action::OpenLink ? actions.links[at] : links[at];
        // News links come from the server's document, so they are tested at the moment of use. An
        // address that fails the test makes the click do nothing.
        if (content::isWebUrl(url))
            actions.openUrl(base::toWide(url));
        break;
    }
    case ControlsState::Action::Play: {
        const std::filesystem::path starter = update::installedPath(update::starterFileName);
        std::string why =
            actions.startProgram ? actions.startProgram(starter, actions.launcherArguments) : std::string();
        // An unset startProgram also gives an empty reason, so it counts as started and closes the
        // window.
        if (why.empty()) {
            window.open = false;
            break;
        }
        // The launcher stays, and says so: closing would leave the player
        // with nothing on screen and no game.
        if (logger)
            logger->log("Play: {} could not be started: {}", base::printable(base::toUtf8(base::wideFromPath(starter))),
                        base::printable(why));
        playTrouble = update::statusText::gameNotStarted;
        break;
    }
    case ControlsState::Action::Repair:
        // The caller may leave this action out; an empty std::function would throw when called.
        if (actions.repair)
            actions.repair();
        break;
    case ControlsState::Action::Close: window.open = false; break;
    case ControlsState::Action::None: break;
    }
}

// ---------------------------------------------------------------- [SECTION] Frame counter

void Renderer::countFrame() {
    // Counts passes through drawFrame, including those that present nothing; composedCount counts
    // the frames really composed. The pass that writes the report is counted in the next second.
    std::int64_t now = clock();
    if (now - lastFpsReport >= 1'000'000'000) {
        if (logger)
            logger->log("FPS: {}", frameCount);
        // Set to the present time rather than moved on by one second, so a pause of three seconds
        // gives one report and not three.
        lastFpsReport = now;
        frameCount = 0;
    }
    ++frameCount;
}

// ---------------------------------------------------------------- [SECTION] News stage

void Renderer::loadNews(update::StageContext& stage) {
    // Fetches everything first, then draws all cards into newsLayer, then sets the flag. compose
    // and evaluateControls use the layer and the links only once that flag is set, so nothing here
    // may change them afterwards.
    std::array<std::unique_ptr<platform::Font>, cardTexts.size()> fonts;
    for (std::size_t i = 0; i < fonts.size(); ++i)
        fonts[i] = std::make_unique<platform::Font>(fontCollection, cardTexts[i].size);
    // The document and the pictures fill a quarter of the total bar each.
    int downloadsDone = 0;
    // The start of the next download on the total bar: the document begins at 0, the pictures at
    // 25, 50 and 75.
    auto quarter = [&] { return static_cast<float>(downloadsDone) * 25.0f; };

    stage.report.setStatus(downloadingLauncherData);
    // Under a signed release the document is read no further than its signed
    // size, and shown only when it is the one signed.
    const std::optional<std::size_t> limit =
        stage.release.readLimit(content::ReleaseFile::LauncherData, content::maxNewsDocumentBytes);
    if (!limit) {
        stage.report.log("News: not named by the release; none shown");
        return;
    }
    net::Transfer document = stage.fetch(stage.settings.launcherBaseUrl + "data.json", *limit,
                                         net::TransferKind::Document, quarter(), 25.0f);
    // Tested after each fetch, so that a closing stage goes no further and logs no failure for a
    // download it broke off.
    if (!stage.open())
        return;
    ++downloadsDone;
    if (update::didNotArrive(document)) {
        stage.report.log("News: data.json did not arrive ({}); none shown", update::transferFault(document));
        return;
    }
    // Must come before readNews, so that a document other than the signed one is not even parsed.
    if (!stage.release.matches(content::ReleaseFile::LauncherData, document.body)) {
        stage.report.log("News: data.json is not the one the release names; none shown");
        return;
    }
    // Anything but a document with a news list shows no cards at all.
    std::optional<content::NewsSlots> slots = content::readNews(document.body);
    if (!slots)
        return;

    std::array<platform::Image, layout::newsCount> pictures;
    for (std::size_t i = 0; i < slots->size(); ++i) {
        const auto& item = (*slots)[i];
        // An empty slot, or one whose image is not a web address, fetches nothing and keeps a
        // default Image.
        if (item && content::isWebUrl(item->image)) {
            net::Transfer picture =
                stage.fetch(item->image, content::maxNewsPictureBytes, net::TransferKind::Document, quarter(), 25.0f);
            pictures[i] = platform::Image::decodeWebP(picture.body, content::largestNewsPicture);
        }
        if (!stage.open())
            return;
        // Counted for a slot without a download too, so that the next picture still starts at its
        // own quarter.
        ++downloadsDone;
    }

    const platform::Image& panel = images[NewsPanel];
    bool anyCard = false;
    for (std::size_t i = 0; i < slots->size(); ++i) {
        const auto& item = (*slots)[i];
        if (!item)
            continue;  // an empty slot shows nothing and reacts to nothing
        // A document whose slots are all empty leaves this false, and the news flag is then not
        // set.
        anyCard = true;
        links[i] = item->link;
        // A card without a link is still drawn, but evaluateControls does not treat it as a
        // control: no hand, no click.
        linked[i] = !item->link.empty();
        layout::CardLayout card = layout::cardLayout(static_cast<int>(i), panel.width(), panel.height());
        newsLayer.blend(panel, card.panel.x, card.panel.y);
        // Drawn over the panel and cut to the card. In slot 0 the picture starts at 426, 184 and
        // the card ends at 623, 440, which leaves 198 columns and 257 rows.
        newsLayer.blend(pictures[i], card.picture.x, card.picture.y, card.pictureColumns, card.pictureRows);
        // In the order of cardTexts, from which the size, alignment and colour of each text are
        // taken.
        const std::array<std::pair<const std::string*, platform::RectF>, 4> texts = {{
            {&item->title, card.title},
            {&item->description, card.description},
            {&item->date, card.date},
            {&item->type, card.type},
        }};
        for (std::size_t t = 0; t < texts.size(); ++t)
            newsLayer.drawText(base::toWide(*texts[t].first), *fonts[t], texts[t].second, cardTexts[t].format,
                               cardTexts[t].argb);
    }
    // The layer and the links are complete before the flag publishes them.
    if (anyCard && stage.open())
        stage.report.markNewsReady();
}

}  // namespace ui

// No window on screen: a fixed 1920 x 1080 screen, a position that only
// remembers where it was put, and no events of its own.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/window_backend.h"

namespace platform::detail {

namespace {

class HeadlessWindow final : public WindowBackend {
public:
    Point screenSize() const override { return {1920, 1080}; }
    Point position() const override { return corner; }
    std::optional<Point> pointerPosition() const override { return std::nullopt; }
    void moveTo(int left, int top) override { corner = {left, top}; }
    void show() override {}
    void setCursor(Cursor) override {}
    void capturePointer() override {}
    void releasePointer() override {}
    void pump(const std::function<void(const WindowEvent&)>&) override {}
    void waitForEvents(int milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex);
        wakeUp.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return woken; });
        woken = false;
    }
    void wake() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            woken = true;
        }
        wakeUp.notify_one();
    }
    void present(const std::uint32_t*, int, int, RectI) override {}
    void setInputShape(const std::uint32_t*, int, int) override {}

private:
    Point corner;
    std::mutex mutex;
    std::condition_variable wakeUp;
    bool woken = false;  // guarded by mutex
};

}  // namespace

std::unique_ptr<WindowBackend> openHeadlessWindow() {
    return std::make_unique<HeadlessWindow>();
}

}  // namespace platform::detail

#include "fakes/fake_window_system.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "render/frame.h"
#include "render/gauge.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/keyboard.h"
#include "shell/main_loop.h"
#include "simdata/pressure_knob.h"

namespace {

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Handle(const void* handle) { return Hex(reinterpret_cast<uintptr_t>(handle)); }

bool SameClass(const char* a, const char* b) {
    std::string x = a ? a : "", y = b ? b : "";
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
    }
    return true;
}

}  // namespace

bool FakeWindowSystem::Fails(const std::string& name) {
    const auto it = failing_.find(name);
    if (it == failing_.end()) return false;
    if (it->second > 0 && --it->second == 0) failing_.erase(it);
    return true;
}

void FakeWindowSystem::Queue(uint32_t message, plat::WParam wParam, plat::LParam lParam) {
    queue_.push_back(plat::Message{nullptr, message, wParam, lParam});
}

std::vector<std::string> FakeWindowSystem::CallsNamed(const std::string& name) const {
    std::vector<std::string> result;
    for (const std::string& call : calls) {
        if (call.compare(0, name.size() + 1, name + "(") == 0) result.push_back(call);
    }
    return result;
}

void FakeWindowSystem::Send(uint32_t message, plat::WParam wParam, plat::LParam lParam) {
    if (procedure_ != nullptr && window_ != nullptr) {
        delivered.push_back({message, wParam, lParam});
        procedure_(window_, message, wParam, lParam);
    }
}

void FakeWindowSystem::SendClientGeometry() {
    // A window with a caption and a sizing frame has its client area inside them.
    const bool framed = (style_ & plat::kWsOverlappedWindow) == plat::kWsOverlappedWindow;
    const int frame = framed ? frameWidth : 0;
    const int caption = framed ? captionHeight : 0;
    const int clientWidth = std::max(0, width_ - 2 * frame);
    const int clientHeight = std::max(0, height_ - 2 * frame - caption);
    Send(plat::kWmSize, plat::kSizeRestored,
         plat::MakeLParam(static_cast<uint16_t>(clientWidth), static_cast<uint16_t>(clientHeight)));
    Send(plat::kWmMove, 0,
         plat::MakeLParam(static_cast<uint16_t>(x_ + frame), static_cast<uint16_t>(y_ + frame + caption)));
}

plat::Instance FakeWindowSystem::ModuleInstance() { return reinterpret_cast<void*>(0x400000); }

plat::IconHandle FakeWindowSystem::LoadIconFromFile(const char* path) {
    Record(std::string("LoadIconFromFile(") + path + ")");
    return Fails("LoadIconFromFile") ? nullptr : reinterpret_cast<void*>(0x7700);
}

bool FakeWindowSystem::SetApplicationIcon(const char* path) {
    Record(std::string("SetApplicationIcon(") + path + ")");
    return !Fails("SetApplicationIcon");
}

bool FakeWindowSystem::RegisterWindowClass(const plat::WindowClass& windowClass) {
    Record("RegisterWindowClass(" + std::string(windowClass.className) + "," +
           Hex(windowClass.style) + "," + Handle(windowClass.icon) + ")");
    if (Fails("RegisterWindowClass") || registered_) return false;
    registered_ = true;
    procedure_ = windowClass.procedure;
    return true;
}

bool FakeWindowSystem::UnregisterWindowClass(const char* className, plat::Instance) {
    Record(std::string("UnregisterWindowClass(") + className + ")");
    // Like Win32: a class that is not registered, or still has a window, stays as it is.
    if (Fails("UnregisterWindowClass") || !registered_ || window_ != nullptr ||
        !SameClass(className, "OpenGl")) {
        return false;
    }
    registered_ = false;
    procedure_ = nullptr;
    return true;
}

plat::WindowHandle FakeWindowSystem::CreateWindowEx(uint32_t exStyle, const char* className,
                                                    const char* title, uint32_t style, int x,
                                                    int y, int width, int height, plat::Instance) {
    Record("CreateWindowEx(" + Hex(exStyle) + "," + className + "," + title + "," + Hex(style) +
           "," + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," +
           std::to_string(height) + ")");
    if (Fails("CreateWindowEx") || !registered_ || !SameClass(className, "OpenGl") || window_) {
        return nullptr;
    }
    window_ = WindowHandleValue();
    x_ = x, y_ = y, width_ = width, height_ = height, style_ = style;
    // Win32 sends the new window its size and position before CreateWindowEx returns.
    SendClientGeometry();
    return window_;
}

bool FakeWindowSystem::DestroyWindow(plat::WindowHandle window) {
    Record("DestroyWindow(" + Handle(window) + ")");
    if (Fails("DestroyWindow") || window == nullptr || window != window_) return false;
    Send(plat::kWmActivate, plat::MakeWParam(plat::kWaInactive, 0), 0);
    window_ = nullptr;
    dc_ = nullptr;
    return true;
}

plat::DeviceContext FakeWindowSystem::GetDC(plat::WindowHandle window) {
    Record("GetDC(" + Handle(window) + ")");
    if (Fails("GetDC") || window != window_ || window_ == nullptr) return nullptr;
    dc_ = DeviceContextValue();
    return dc_;
}

int FakeWindowSystem::ReleaseDC(plat::WindowHandle window, plat::DeviceContext dc) {
    Record("ReleaseDC(" + Handle(window) + "," + Handle(dc) + ")");
    if (Fails("ReleaseDC") || dc == nullptr || dc != dc_) return 0;
    dc_ = nullptr;
    return 1;
}

int FakeWindowSystem::ChoosePixelFormat(plat::DeviceContext dc, const plat::PixelFormatRequest& r) {
    Record("ChoosePixelFormat(" + Handle(dc) + ",size=" + std::to_string(r.size) + ",version=" +
           std::to_string(r.version) + ",flags=" + Hex(r.flags) + ",type=" +
           std::to_string(r.pixelType) + ",color=" + std::to_string(r.colorBits) + ",depth=" +
           std::to_string(r.depthBits) + ")");
    return Fails("ChoosePixelFormat") ? 0 : 7;
}

bool FakeWindowSystem::SetPixelFormat(plat::DeviceContext dc, int format,
                                      const plat::PixelFormatRequest&) {
    Record("SetPixelFormat(" + Handle(dc) + "," + std::to_string(format) + ")");
    return !Fails("SetPixelFormat");
}

plat::RenderContext FakeWindowSystem::CreateContext(plat::DeviceContext dc) {
    Record("CreateContext(" + Handle(dc) + ")");
    if (Fails("CreateContext")) return nullptr;
    rc_ = RenderContextValue();
    return rc_;
}

bool FakeWindowSystem::MakeCurrent(plat::DeviceContext dc, plat::RenderContext rc) {
    Record("MakeCurrent(" + Handle(dc) + "," + Handle(rc) + ")");
    if (Fails("MakeCurrent")) return false;
    current_ = rc;
    return true;
}

bool FakeWindowSystem::DeleteContext(plat::RenderContext rc) {
    Record("DeleteContext(" + Handle(rc) + ")");
    if (Fails("DeleteContext") || rc == nullptr || rc != rc_) return false;
    rc_ = nullptr;
    return true;
}

void FakeWindowSystem::ShowWindow(plat::WindowHandle window, int command) {
    Record("ShowWindow(" + Handle(window) + "," + std::to_string(command) + ")");
    if (window != window_ || window_ == nullptr) return;
    // Showing activates the window and reports its geometry again, as Win32 does.
    Send(plat::kWmActivate, plat::MakeWParam(plat::kWaActive, 0), 0);
    SendClientGeometry();
}

void FakeWindowSystem::SetForegroundWindow(plat::WindowHandle window) {
    Record("SetForegroundWindow(" + Handle(window) + ")");
}

void FakeWindowSystem::SetFocus(plat::WindowHandle window) { Record("SetFocus(" + Handle(window) + ")"); }

void FakeWindowSystem::SetWindowText(plat::WindowHandle window, const char* text) {
    Record("SetWindowText(" + Handle(window) + "," + text + ")");
}

int FakeWindowSystem::GetSystemMetrics(int index) {
    if (index == plat::kSmCxFrame) return frameWidth;
    if (index == plat::kSmCyCaption) return captionHeight;
    return 0;
}

bool FakeWindowSystem::GetFrameExtents(plat::WindowHandle, plat::FrameExtents& extents) {
    if (frameExtents) {
        extents = *frameExtents;
        return true;
    }
    // Messages that tests send straight to the procedure, without a window, are taken to come
    // from a framed one.
    const bool framed = window_ == nullptr ||
                        (style_ & plat::kWsOverlappedWindow) == plat::kWsOverlappedWindow;
    extents = framed ? plat::FrameExtents{frameWidth, frameWidth + captionHeight, frameWidth, frameWidth}
                     : plat::FrameExtents{};
    return true;
}

bool FakeWindowSystem::IsPointInClientArea(plat::WindowHandle window, int x, int y) {
    Record("IsPointInClientArea(" + Handle(window) + "," + std::to_string(x) + "," +
           std::to_string(y) + ")");
    plat::FrameExtents frame;
    if (window == nullptr || window != window_ || minimized || !GetFrameExtents(window, frame))
        return false;
    return x >= x_ + frame.left && x < x_ + width_ - frame.right && y >= y_ + frame.top &&
           y < y_ + height_ - frame.bottom;
}

bool FakeWindowSystem::IsMinimized(plat::WindowHandle) { return minimized; }

plat::LResult FakeWindowSystem::DefWindowProc(plat::WindowHandle window, uint32_t message,
                                              plat::WParam wParam, plat::LParam) {
    Record("DefWindowProc(" + Handle(window) + "," + Hex(message) + "," + Hex(wParam) + ")");
    return 0x5A;  // a value of its own, so that tests see where a result came from
}

void FakeWindowSystem::PostQuitMessage(int exitCode) {
    Record("PostQuitMessage(" + std::to_string(exitCode) + ")");
    quitPosted_ = true;
}

bool FakeWindowSystem::PeekMessage(plat::Message& message) {
    Record("PeekMessage()");
    ++peeks_;
    if (const auto action = atPeek.find(peeks_); action != atPeek.end()) action->second();
    if (peeks_ == quitAfterPeeks) quitPosted_ = true;
    if (!queue_.empty()) {
        message = queue_.front();
        queue_.pop_front();
        message.window = window_;
        return true;
    }
    // Like Win32, the quit message comes once the queue holds nothing else.
    if (quitPosted_) {
        quitPosted_ = false;
        message = plat::Message{nullptr, plat::kWmQuit, 0, 0};
        return true;
    }
    return false;
}

void FakeWindowSystem::TranslateMessage(const plat::Message& message) {
    Record("TranslateMessage(" + Hex(message.message) + ")");
}

plat::LResult FakeWindowSystem::DispatchMessage(const plat::Message& message) {
    Record("DispatchMessage(" + Hex(message.message) + ")");
    if (procedure_ == nullptr || message.window == nullptr || message.window != window_) return 0;
    delivered.push_back({message.message, message.wParam, message.lParam});
    return procedure_(message.window, message.message, message.wParam, message.lParam);
}

bool FakeWindowSystem::SwapBuffers(plat::DeviceContext dc) {
    Record("SwapBuffers(" + Handle(dc) + ")");
    now += swapMicroseconds;
    return !Fails("SwapBuffers");
}

bool FakeWindowSystem::SetSwapInterval(int interval) {
    Record("SetSwapInterval(" + std::to_string(interval) + ")");
    return !Fails("SetSwapInterval");
}

bool FakeWindowSystem::RunNextActionBy(uint64_t time) {
    if (atTime.empty() || atTime.begin()->first > time) return false;
    const auto action = atTime.begin();
    now = std::max(now, action->first);
    const std::function<void()> run = action->second;
    atTime.erase(action);
    run();
    return true;
}

void FakeWindowSystem::WaitForMessage(uint64_t microseconds) {
    Record("WaitForMessage(" + std::to_string(microseconds) + ")");
    if (!queue_.empty() || quitPosted_) return;
    const uint64_t end = now + microseconds;
    if (!RunNextActionBy(end)) now = end;
}

void FakeWindowSystem::WaitUntil(uint64_t time) {
    Record("WaitUntil(" + std::to_string(time) + ")");
    // What happens meanwhile happens (a message queued stays for the next PeekMessage).
    while (RunNextActionBy(time)) {
    }
    now = std::max(now, time);
}

int FakeWindowSystem::MessageBox(plat::WindowHandle owner, const char* text, const char* caption,
                                 uint32_t flags) {
    Record("MessageBox(" + Handle(owner) + "," + text + "," + caption + "," + Hex(flags) + ")");
    boxes.push_back(Box{text, caption, flags});
    return 1;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::pair<int, int>> ShellTestEnvironment::projections;
int ShellTestEnvironment::initCalls = 0;
int ShellTestEnvironment::failInitAt = 0;
int ShellTestEnvironment::frameCalls = 0;
int ShellTestEnvironment::stopAtFrame = 0;
bool ShellTestEnvironment::framesDraw = true;
uint64_t ShellTestEnvironment::frameMicroseconds = 0;

namespace {
FakeWindowSystem* activeFake = nullptr;

bool RecordInit() {
    ++ShellTestEnvironment::initCalls;
    if (activeFake) activeFake->calls.push_back("InitGauge()");
    return ShellTestEnvironment::initCalls != ShellTestEnvironment::failInitAt;
}
void RecordProjection(int width, int height) {
    ShellTestEnvironment::projections.emplace_back(width, height);
    if (activeFake) {
        activeFake->calls.push_back("Projection(" + std::to_string(width) + "," +
                                    std::to_string(height) + ")");
    }
}
bool RecordFsuipcFrame(GaugeModes) {
    ++ShellTestEnvironment::frameCalls;
    if (activeFake) activeFake->calls.push_back("DrawFrameFsuipc()");
    if (activeFake) activeFake->now += ShellTestEnvironment::frameMicroseconds;
    GaugeFrameDrawn = ShellTestEnvironment::framesDraw;
    return ShellTestEnvironment::frameCalls != ShellTestEnvironment::stopAtFrame;
}
bool RecordNetworkFrame(GaugeModes) {
    ++ShellTestEnvironment::frameCalls;
    if (activeFake) activeFake->calls.push_back("DrawFrameNetwork()");
    if (activeFake) activeFake->now += ShellTestEnvironment::frameMicroseconds;
    GaugeFrameDrawn = ShellTestEnvironment::framesDraw;
    return ShellTestEnvironment::frameCalls != ShellTestEnvironment::stopAtFrame;
}
void RecordFinish() {
    if (activeFake) activeFake->calls.push_back("FinishFrame()");
}
}  // namespace

ShellTestEnvironment::ShellTestEnvironment() {
    std::random_device random;
    std::ostringstream name;
    name << "tavro-shell-" << std::hex << random() << random();
    directory = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(directory);
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(directory);

    plat::SetWindowSystem(&windows);
    activeFake = &windows;
    GaugeInitHook = &RecordInit;
    GaugeProjectionHook = &RecordProjection;
    DrawFrameFsuipcHook = &RecordFsuipcFrame;
    DrawFrameNetworkHook = &RecordNetworkFrame;
    FinishFrameHook = &RecordFinish;
    projections.clear();
    initCalls = 0;
    failInitAt = 0;
    frameCalls = 0;
    stopAtFrame = 0;
    framesDraw = true;
    frameMicroseconds = 0;

    LoadConfiguration();
    iniPath = ConfigFile->Path();
    try {
        RaisePendingWindowError();  // one that an earlier test left behind
    } catch (...) {
    }
    GaugeWindowHandle = nullptr;
    GaugeDeviceContext = nullptr;
    GaugeRenderContext = nullptr;
    for (bool& key : KeyState) key = false;
    for (bool& shifted : KeyShifted) shifted = false;
    WindowActive = true;
    RecreatingWindow = false;
    PositionMode = false;
    SizeMode = false;
    WindowTitle = kFsuipcTitle;
    ResetPressureKnob();
}

ShellTestEnvironment::~ShellTestEnvironment() {
    GaugeWindowHandle = nullptr;
    GaugeDeviceContext = nullptr;
    GaugeRenderContext = nullptr;
    GaugeInitHook = &InitGaugeOfWindow;
    GaugeProjectionHook = &SetGaugeProjection;
    DrawFrameFsuipcHook = &DrawFrameFsuipc;
    DrawFrameNetworkHook = &DrawFrameNetwork;
    FinishFrameHook = &FinishFrame;
    FramesPerSecond = 0;
    VerticalSync = false;
    SkipUnchangedFrames = false;
    plat::SetWindowSystem(nullptr);
    activeFake = nullptr;
    std::error_code ignored;
    std::filesystem::current_path(previousDirectory_, ignored);
    std::filesystem::remove_all(directory, ignored);
}

void ShellTestEnvironment::WriteIni(const std::string& contents) const {
    std::ofstream out(iniPath, std::ios::binary);
    out << contents;
}

std::string ShellTestEnvironment::ReadIni() const {
    std::ifstream in(iniPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ShellTestEnvironment::IniExists() const { return std::filesystem::exists(iniPath); }

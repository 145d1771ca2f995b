#pragma once
// The Win32 vocabulary that the portable code speaks on both targets: handle and parameter
// types, message numbers, virtual-key codes, styles and message-box flags, with Win32's values.
// The names carry a k prefix so that they never meet the macros of <windows.h>.
#include <cstdint>

namespace plat {

using Instance = void*;
using WindowHandle = void*;
using DeviceContext = void*;
using RenderContext = void*;
using IconHandle = void*;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;
using WindowProc = LResult (*)(WindowHandle window, uint32_t message, WParam wParam, LParam lParam);

// Window messages.
constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmMove = 0x0003;
constexpr uint32_t kWmSize = 0x0005;
constexpr uint32_t kWmActivate = 0x0006;
constexpr uint32_t kWmPaint = 0x000F;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmKeyDown = 0x0100;
constexpr uint32_t kWmKeyUp = 0x0101;
constexpr uint32_t kWmChar = 0x0102;
constexpr uint32_t kWmSysKeyDown = 0x0104;
constexpr uint32_t kWmSysKeyUp = 0x0105;
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr uint32_t kWmMouseWheel = 0x020A;

// WM_MOUSEWHEEL: the high word of wParam is the signed distance turned, in these units per
// notch (positive away from the user); lParam holds the cursor's screen position.
constexpr int kWheelDelta = 120;

// WM_SYSCOMMAND codes.
constexpr WParam kScClose = 0xF060;
constexpr WParam kScScreenSave = 0xF140;
constexpr WParam kScMonitorPower = 0xF170;

// WM_SIZE kinds.
constexpr WParam kSizeRestored = 0;
constexpr WParam kSizeMinimized = 1;
constexpr WParam kSizeMaximized = 2;

// WM_ACTIVATE low words.
constexpr uint16_t kWaInactive = 0;
constexpr uint16_t kWaActive = 1;

// Virtual-key codes used by the gauge, and by the Linux window system (F4 and F10 mean
// something to Win32's default window procedure).
constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkPageUp = 0x21;    // VK_PRIOR
constexpr uint32_t kVkPageDown = 0x22;  // VK_NEXT
constexpr uint32_t kVkLeft = 0x25;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkRight = 0x27;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkF4 = 0x73;
constexpr uint32_t kVkF9 = 0x78;
constexpr uint32_t kVkF10 = 0x79;
constexpr uint32_t kVkF11 = 0x7A;
constexpr uint32_t kVkF12 = 0x7B;
constexpr uint32_t kVkL = 0x4C;
constexpr uint32_t kVkS = 0x53;
constexpr uint32_t kVkAdd = 0x6B;        // keypad +
constexpr uint32_t kVkSubtract = 0x6D;   // keypad -
constexpr uint32_t kVkOemPlus = 0xBB;    // the main keyboard's + key (= + on US layouts)
constexpr uint32_t kVkOemMinus = 0xBD;   // the main keyboard's - key

// Class and window styles.
constexpr uint32_t kCsVRedraw = 0x0001;
constexpr uint32_t kCsHRedraw = 0x0002;
constexpr uint32_t kCsOwnDc = 0x0020;
constexpr uint32_t kWsPopup = 0x80000000u;
constexpr uint32_t kWsCaption = 0x00C00000u;
constexpr uint32_t kWsThickFrame = 0x00040000u;
constexpr uint32_t kWsClipSiblings = 0x04000000u;
constexpr uint32_t kWsClipChildren = 0x02000000u;
constexpr uint32_t kWsOverlappedWindow = 0x00CF0000u;
constexpr uint32_t kWsExAppWindow = 0x00040000u;
constexpr uint32_t kWsExWindowEdge = 0x00000100u;

// ShowWindow.
constexpr int kSwHide = 0;
constexpr int kSwShow = 5;

// Where Win32 puts a minimised window.
constexpr int kMinimizedPosition = -32000;

// System metrics.
constexpr int kSmCxScreen = 0;
constexpr int kSmCyScreen = 1;
constexpr int kSmCyCaption = 4;
constexpr int kSmCxFrame = 32;

// Message boxes.
constexpr uint32_t kMbOk = 0x00000000u;
constexpr uint32_t kMbIconHand = 0x00000010u;
constexpr uint32_t kMbIconError = 0x00000010u;
constexpr uint32_t kMbIconQuestion = 0x00000020u;
constexpr uint32_t kMbIconExclamation = 0x00000030u;
constexpr uint32_t kMbIconInformation = 0x00000040u;
constexpr uint32_t kMbTaskModal = 0x00002000u;
constexpr uint32_t kMbIconMask = 0x000000F0u;
constexpr int kIdOk = 1;  // what a message box with only an OK button returns

// Pixel format flags.
constexpr uint32_t kPfdDoubleBuffer = 0x00000001u;
constexpr uint32_t kPfdDrawToWindow = 0x00000004u;
constexpr uint32_t kPfdSupportOpenGl = 0x00000020u;
constexpr uint8_t kPfdTypeRgba = 0;

// Packs two 16-bit words into an lParam or wParam as Win32 does.
constexpr LParam MakeLParam(uint16_t low, uint16_t high) {
    return static_cast<LParam>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
}
constexpr WParam MakeWParam(uint16_t low, uint16_t high) {
    return static_cast<WParam>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
}
constexpr uint16_t LowWord(uintptr_t value) { return static_cast<uint16_t>(value & 0xFFFF); }
constexpr uint16_t HighWord(uintptr_t value) { return static_cast<uint16_t>((value >> 16) & 0xFFFF); }

}  // namespace plat

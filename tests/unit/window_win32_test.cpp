// The Windows window system against the real user32.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "helpers/little_endian.h"
#include "platform/window.h"

namespace {

// A 16 by 16 icon file of one 32-bit image.
std::filesystem::path WriteIconFile() {
    constexpr uint32_t side = 16;
    // The mask has one bit per pixel: 16 bits are 2 bytes, padded to 4 per row, so 16 rows take 64
    // bytes. With 1024 bytes of pixels and the 40-byte header, the image is 1128 bytes.
    constexpr uint32_t pixels = side * side * 4, mask = side * 4;
    constexpr uint32_t imageSize = 40 + pixels + mask;
    std::vector<uint8_t> icon;
    Put16(icon, 0); Put16(icon, 1); Put16(icon, 1);                     // icon directory
    icon.push_back(side); icon.push_back(side); icon.push_back(0); icon.push_back(0);
    // The image starts at byte 22, after the 6-byte directory header and one 16-byte entry.
    Put16(icon, 1); Put16(icon, 32); Put32(icon, imageSize); Put32(icon, 22);
    // An icon's bitmap header gives twice the height, 32 here, because it counts the colour rows
    // and the mask rows together.
    Put32(icon, 40); Put32(icon, side); Put32(icon, side * 2);           // bitmap header
    Put16(icon, 1); Put16(icon, 32);
    for (int i = 0; i < 6; ++i) Put32(icon, 0);
    for (uint32_t i = 0; i < pixels / 4; ++i) Put32(icon, 0xFF3080C0u);
    icon.insert(icon.end(), mask, 0);
    // The process id keeps test runs that overlap from writing the same file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavro-icon-" + std::to_string(GetCurrentProcessId()) + ".ico");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
    return path;
}

plat::LResult Procedure(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                        plat::LParam lParam) {
    return DefWindowProcA(static_cast<HWND>(window), message, wParam, lParam);
}

// Every window creation loads a new class icon from the file; unregistering the class must free
// it, or repeated re-creations run the process out of icon handles.
TEST(Win32WindowSystemTest, UnregisteringTheClassFreesItsIcon) {
    const auto path = WriteIconFile();
    plat::WindowSystem& windows = plat::CurrentWindowSystem();
    for (int round = 0; round < 3; ++round) {
        plat::IconHandle icon = windows.LoadIconFromFile(path.string().c_str());
        ASSERT_NE(icon, nullptr);
        plat::WindowClass windowClass;
        windowClass.procedure = &Procedure;
        windowClass.instance = windows.ModuleInstance();
        windowClass.icon = icon;
        windowClass.className = "TavroIconTest";
        ASSERT_TRUE(windows.RegisterWindowClass(windowClass));
        // Windows compares class names without regard to case, so the upper-case name must find
        // the class registered above.
        ASSERT_TRUE(windows.UnregisterWindowClass("TAVROICONTEST", windows.ModuleInstance()));
        ICONINFO info{};
        // GetIconInfo fails on a destroyed handle, which makes it a probe for whether the icon
        // still exists.
        const bool alive = GetIconInfo(static_cast<HICON>(icon), &info) != 0;
        if (alive) {
            // A successful GetIconInfo creates two bitmaps that the caller owns; they and the
            // surviving icon are released so that a failing round leaks nothing.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(static_cast<HICON>(icon));
        }
        EXPECT_FALSE(alive) << "round " << round;
    }
    std::filesystem::remove(path);
}

}  // namespace
#endif

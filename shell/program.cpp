// The program entry: start-up, the main loop, and the top-level report of an unhandled error.
#include <cstdio>
#include <exception>

#include "common/app_error.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/process.h"
#include "platform/window.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/main_loop.h"
#include "simdata/fpcuser.h"

std::string FormatErrorReport(const std::string& kind, const std::string& moduleName,
                              uintptr_t relativeAddress, const std::string& message) {
    char address[16];
    std::snprintf(address, sizeof address, "%08X", static_cast<unsigned>(relativeAddress & 0xFFFFFFFFu));
    const bool period = !message.empty() && message.back() != '.';
    return "Exception " + kind + " in module " + moduleName + " at " + address + ".\r\n" + message +
           (period ? "." : "") + "\r\n";
}

namespace {

void ReportUnhandledError(const std::string& kind, const std::string& message, const void* address) {
    const std::string text = FormatErrorReport(kind, plat::ModuleFileName(address),
                                               plat::ModuleRelativeAddress(address), message);
    plat::CurrentWindowSystem().MessageBox(nullptr, text.c_str(), "Application Error",
                               plat::kMbTaskModal | plat::kMbIconError);
}

// The address of the code that called this function: a place inside the program module for an
// error that carries none of its own.
__attribute__((noinline)) const void* CallerAddress() { return __builtin_return_address(0); }

}  // namespace

int RunProgram() {
    // The module's finalisation at the end of the program, on every way out.
    IpcLinkFinaliser linkFinaliser;
    try {
        StartSocketLibrary();
        if (!plat::CurrentWindowSystem().SetApplicationIcon(kIconFileName)) RaiseIconError(kIconFileName);
        LoadConfiguration();
        RecreatingWindow = true;
        RunMainLoop();
    } catch (const AppError& error) {
        ReportUnhandledError(error.Kind(), error.Message(), error.RaiseAddress());
        return 1;
    } catch (const std::exception& error) {
        ReportUnhandledError("Exception", error.what(), CallerAddress());
        return 1;
    }
    return 0;
}

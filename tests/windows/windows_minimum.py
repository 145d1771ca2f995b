"""The oldest Windows that each program of a Windows build loads on, read from the files
themselves: the operating system and subsystem versions in the PE header (an older Windows
refuses the program at once), the DLLs it imports (only those that come with Windows: the
runtime is linked in), and no imported function that its oldest Windows lacks. A call that is
newer (checked against the table below, which lists what the C++ runtime and the program could
plausibly reach for) raises the program's minimum, and must be looked up at run time instead or
the minimum raised in its CMakeLists.txt and README.

    gauge    XP (5.1) in the 32-bit build, XP x64 (5.2) in the x86-64 one
    server   Vista (6.0): WSAPoll, looked up at run time, and the thread runtime's
             GetTickCount64

TAVRO_WINDOWS_BUILD is the build folder and TAVRO_OBJDUMP its toolchain's objdump (ctest sets
both)."""

import os
import re
import subprocess
from pathlib import Path

import pytest

# (NT version, what it is called): the functions that Windows brought in with that version.
NEWER_FUNCTIONS = {
    (6, 0): ("Vista", """
        GetTickCount64 WSAPoll inet_pton inet_ntop InetPtonW InetNtopW WSASendMsg
        WSAConnectByNameA WSAConnectByNameW
        InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared ReleaseSRWLockExclusive
        ReleaseSRWLockShared InitializeConditionVariable SleepConditionVariableCS
        SleepConditionVariableSRW WakeConditionVariable WakeAllConditionVariable
        InitOnceInitialize InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
        InitializeCriticalSectionEx CreateEventExA CreateEventExW CreateMutexExA CreateMutexExW
        CreateSemaphoreExA CreateSemaphoreExW CreateWaitableTimerExW
        FlsAlloc FlsFree FlsGetValue FlsSetValue GetThreadId GetProcessIdOfThread
        SetThreadStackGuarantee GetErrorMode GetCurrentProcessorNumber
        GetFileInformationByHandleEx SetFileInformationByHandle GetFinalPathNameByHandleA
        GetFinalPathNameByHandleW CreateSymbolicLinkA CreateSymbolicLinkW CancelIoEx
        CancelSynchronousIo GetQueuedCompletionStatusEx QueryFullProcessImageNameA
        QueryFullProcessImageNameW GetLocaleInfoEx GetUserDefaultLocaleName
        GetSystemDefaultLocaleName LCIDToLocaleName LocaleNameToLCID CompareStringEx
        LCMapStringEx RegGetValueA RegGetValueW RegDeleteTreeA RegDeleteTreeW
        _fseeki64 _ftelli64 _get_errno _set_errno _gmtime64_s _localtime64_s _ctime64_s
        fopen_s strcpy_s strcat_s strncpy_s sprintf_s vsprintf_s _vsnprintf_s memcpy_s
        memmove_s strtok_s qsort_s _get_output_format
    """),
    (6, 1): ("7", """
        TryAcquireSRWLockExclusive TryAcquireSRWLockShared QueryUnbiasedInterruptTime
        GetCurrentProcessorNumberEx SetThreadGroupAffinity GetThreadGroupAffinity
        GetActiveProcessorCount GetMaximumProcessorCount ResolveLocaleName
    """),
    (6, 2): ("8", """
        GetSystemTimePreciseAsFileTime CreateFile2 CopyFile2 WaitOnAddress WakeByAddressSingle
        WakeByAddressAll InitializeSynchronizationBarrier EnterSynchronizationBarrier
        DeleteSynchronizationBarrier GetProcessMitigationPolicy SetProcessMitigationPolicy
        PrefetchVirtualMemory SetDefaultDllDirectories AddDllDirectory RemoveDllDirectory
    """),
    (10, 0): ("10", """
        SetThreadDescription GetThreadDescription VirtualAlloc2 MapViewOfFile3
    """),
}
# DLLs that every Windows from XP on has in its system folder.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
               "ole32.dll", "oleaut32.dll", "msvcrt.dll", "opengl32.dll", "glu32.dll",
               "wsock32.dll", "ws2_32.dll", "winmm.dll"}
GUI, CONSOLE = 2, 3
# program, subsystem, oldest Windows for the 32-bit and for the x86-64 build
PROGRAMS = [
    ("stage/TavroAltimeter.exe", GUI, {32: (5, 1), 64: (5, 2)}),
    ("server/cockpit-server.exe", CONSOLE, {32: (6, 0), 64: (6, 0)}),
]


class PeFile:
    def __init__(self, path: Path):
        text = subprocess.run([os.environ["TAVRO_OBJDUMP"], "-p", str(path)], check=True,
                              capture_output=True, text=True).stdout
        self.fields = dict(re.findall(r"^(\w+)\s+(\S+)", text, re.MULTILINE))
        self.imports: dict[str, list[str]] = {}
        dll = None
        for line in text.splitlines():
            named = re.match(r"\s*DLL Name: (\S+)", line)
            if named:
                dll = named.group(1).lower()
                self.imports.setdefault(dll, [])
                continue
            # An import: its address, the ordinal (binutils 2.44 and later: a number or
            # "<none>"), the hint (decimal before 2.44, hexadecimal from it), the name.
            entry = re.match(r"\s+[0-9a-f]+\s+(?:(?:<none>|\d+)\s+)?[0-9a-f]+\s+(\S+)$", line)
            if entry and dll:
                self.imports[dll].append(entry.group(1))
        self.bits = {"010b": 32, "020b": 64}[self.fields["Magic"]]

    def version(self, kind: str) -> tuple[int, int]:
        return (int(self.fields[f"Major{kind}Version"]), int(self.fields[f"Minor{kind}Version"]))


@pytest.fixture(scope="module", params=[p[0] for p in PROGRAMS])
def program(request):
    path = Path(os.environ["TAVRO_WINDOWS_BUILD"]) / request.param
    subsystem, oldest = next((s, o) for name, s, o in PROGRAMS if name == request.param)
    pe = PeFile(path)
    return pe, subsystem, oldest[pe.bits]


def test_header_names_the_oldest_windows(program):
    pe, subsystem, oldest = program
    assert int(pe.fields["Subsystem"], 16) == subsystem
    assert pe.version("OSystem") == oldest
    assert pe.version("Subsystem") == oldest


def test_imports_only_what_the_oldest_windows_has(program):
    pe, _, oldest = program
    assert set(pe.imports) <= SYSTEM_DLLS, "DLLs that Windows does not bring: " \
        f"{sorted(set(pe.imports) - SYSTEM_DLLS)}"
    imported = {name for names in pe.imports.values() for name in names}
    too_new = {}
    for version, (release, names) in NEWER_FUNCTIONS.items():
        if version > oldest:
            for name in set(names.split()) & imported:
                too_new[name] = release
    assert not too_new, f"calls newer than NT {oldest[0]}.{oldest[1]}: {too_new}"
    # The table is read right: the functions every program imports are found.
    assert {"GetLastError", "CloseHandle"} <= set(pe.imports["kernel32.dll"])

// Placeholder: no simulator is ever found. The simulator link replaces this file.
#include "simdata/fpcuser.h"

bool IpcLinkOpen(uint32_t, uint32_t& resultCode) { resultCode = 2; return false; }
bool IpcLinkRead(uint32_t, uint32_t, void*, uint32_t& resultCode) { resultCode = 9; return false; }
bool IpcLinkWrite(uint32_t, uint32_t, const void*, uint32_t& resultCode) { resultCode = 9; return false; }
bool IpcLinkProcess(uint32_t& resultCode) { resultCode = 9; return false; }
void IpcLinkClose() {}

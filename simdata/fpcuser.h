#pragma once
// The simulator link: request records in a shared block, handed to the host in one message.
#include <cstdint>

bool IpcLinkOpen(uint32_t requiredSimulator, uint32_t& resultCode);
bool IpcLinkRead(uint32_t offset, uint32_t size, void* destination, uint32_t& resultCode);
bool IpcLinkWrite(uint32_t offset, uint32_t size, const void* source, uint32_t& resultCode);
bool IpcLinkProcess(uint32_t& resultCode);
void IpcLinkClose();

#pragma once
// One frame of the gauge, read from the simulator link or from the cockpit data server.
bool DrawFrameFsuipc();
bool DrawFrameNetwork();

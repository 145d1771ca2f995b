// Placeholder frames: clear the buffers. Frame composition replaces this file.
#include "render/frame.h"

#include "platform/gl.h"

bool DrawFrameFsuipc() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return true;
}

bool DrawFrameNetwork() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return true;
}

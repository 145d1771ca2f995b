// Placeholder renderer start-up: the fixed GL state only. The texture set replaces this file.
#include "render/gauge.h"

#include "platform/gl.h"

uint32_t GaugeTextures[11] = {};
uint32_t FontTexture = 0;

std::unique_ptr<GaugeImage> LoadGaugeImage(const std::string&) { return nullptr; }
bool LoadGaugeTextures() { return true; }

bool InitGauge() {
    glEnable(GL_TEXTURE_2D);
    glShadeModel(GL_SMOOTH);
    glClearColor(0.0f, 0.0f, 0.0f, 0.5f);
    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    return true;
}

// The context handle of the C interface. Later families (sessions, streams) read its members.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bundle/zu_drive.h"
#include "bundle/zu_identity.h"
#include "bundle/zu_manifest.h"
#include "compose/zu_paste.h"
#include "driver/zu_driver.h"
#include "render/zu_renderer.h"

// Members are destroyed in reverse order: frame buffer, cursor, strings, compositor, renderer,
// drive tables, identity, manifest.
struct zu_ctx {
  zu::Manifest manifest;
  std::unique_ptr<zu::Identity> identity;
  zu::Drive drive;
  std::unique_ptr<zu::Renderer> renderer;  // built by the first render call
  int rendererThreads = 0;                 // the intra-operator threads it was built with
  std::unique_ptr<zu::Paste> paste;
  int threads = 0;
  std::string ep;
  bool threadsChosen = false;
  std::string modelKey;
  std::unique_ptr<zu::DriverCursor> cursor;
  std::vector<uint8_t> frame;      // W x H x 3, the buffer of zu_paste_last
  const float* lastCrop = nullptr;  // the latest successful zu_render_kp_crop
};

namespace zu::capi {

// Builds the context's renderer when it has none yet.
void ensureRenderer(zu_ctx& ctx);

}  // namespace zu::capi

#pragma once

// frame_text, for includers that knew it here.

#include "daemon/frame_json.hpp"

#pragma once

// The generated messages of velkor.remote_desktop.v1 and velkor.session.v1.

#include "velkor/remote_desktop/v1/clipboard.pb.h"
#include "velkor/remote_desktop/v1/input.pb.h"
#include "velkor/remote_desktop/v1/request_plane.pb.h"
#include "velkor/remote_desktop/v1/screen_config.pb.h"
#include "velkor/session/v1/session.pb.h"

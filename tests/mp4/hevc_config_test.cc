#include "mp4/hevc_config.h"

#include <gtest/gtest.h>

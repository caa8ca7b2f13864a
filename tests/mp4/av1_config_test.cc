#include "mp4/av1_config.h"

#include <gtest/gtest.h>

#include "mp4/opus_config.h"

#include <gtest/gtest.h>

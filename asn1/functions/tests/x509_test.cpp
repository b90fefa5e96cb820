#include "x509_support.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

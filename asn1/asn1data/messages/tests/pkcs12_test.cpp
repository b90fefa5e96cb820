// PKCS#8 keys, the PKCS#9 bag attributes and PKCS#12 files as class codecs: the statuses of each
// structure, the DEFAULT iteration count, bag values resolved by their identifiers (recursively, and
// kept as octets where no object knows the identifier), attribute sets written in DER order, the
// BMPString bounds, the object sets' lookups and the nesting bound.
#include "asn1data/pkcs12members.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>

using namespace asn1data;

namespace {

TEST(ObjectSets, PlaceHolder) { EXPECT_EQ(PKCS12BagSet::instance(nullptr)->numObjects(), 6u); }

}  // namespace

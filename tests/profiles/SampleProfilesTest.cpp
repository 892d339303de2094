// The shipped profiles file must load as it stands: every profile read completely.
#include <gtest/gtest.h>

#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

namespace {

class SampleProfilesTest : public vornel::test::LoggingTest {};

TEST_F(SampleProfilesTest, EveryShippedProfileIsValid) {
    InterfaceMap interfaces({}, {}, false);
    // The profiles file name is empty here, since the test names the file itself in the load call
    // below.
    HostCache cache(interfaces, "", 3600, "", false, false);
    const size_t loaded = cache.loadDeviceProfiles(VORNEL_SOURCE_DIR "/DeviceProfiles.json.sample");
    // On an empty map the loop below would check nothing and pass, so a minimum is needed.
    EXPECT_GE(loaded, 3u);
    // The map is keyed by UUID, so equal numbers mean no two counted profiles share an entry.
    EXPECT_EQ(cache.DeviceProfileMap.size(), loaded);
    for (const auto& [uuid, profile] : cache.DeviceProfileMap) {
        SCOPED_TRACE(uuid);
        EXPECT_TRUE(profile->Valid);
        EXPECT_FALSE(profile->Identifiers.empty());
        EXPECT_FALSE(profile->Description.empty());
    }
}

}  // namespace

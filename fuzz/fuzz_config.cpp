// The YAML configuration file: a load into the defaults, as at start-up, then a second load of
// the same file on top of the values held, as a SIGHUP does.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>

#include "daemon/Config.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::quietSyslog();
    const fuzz::MemoryFile file(Data, Size);
    Config config(false);
    try {
        config.Load(file.path());
        config.Load(file.path());
    } catch (const YAML::Exception&) {
        // Not well-formed YAML: the daemon refuses to start, or keeps its values on SIGHUP.
    }
    return 0;
}

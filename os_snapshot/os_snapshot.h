// OS block-device snapshots of the device under a file-system resource
// (LVM or dattobd), for modules that back up file systems.
#pragma once

#include <memory>
#include <string>

// Base class of one block-device snapshot.
class Snapshot {
public:
    virtual ~Snapshot() = default;
};

// One further OS snapshot of a module.
struct OsSnapshot {
    std::unique_ptr<Snapshot> snapshot;
};

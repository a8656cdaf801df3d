// Picks the snapshot kind: LVM only for LVM volumes, dattobd for any device.
#include "logging/kx_logger.h"
#include "os_snapshot/os_snapshot.h"

// Returns a new snapshot object for the requested kind, or null when none can be chosen. "lvm"
// yields an LVM snapshot only when the block device type is also "lvm", while "dattobd" yields one
// whatever the device type; callers must check for null.
std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& block_device_type,
                                                          const std::string& snapshot_type)
{
    if (snapshot_type == "lvm") {
        if (block_device_type == "lvm")
            return std::make_unique<SnapshotLVM>();
        // An "lvm" request on a non-LVM device does not fall back to dattobd: both warnings are
        // logged and null is returned.
        KxLogStream(KxLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: " << block_device_type
                                       << ", skip" << std::endl;
        KxLogStream(KxLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                       << "Block device type: " << block_device_type
                                       << ", snapshot type: " << snapshot_type << std::endl;
        return nullptr;
    }
    // Matching is exact and case-sensitive, so "DattoBD" or " lvm" reach the error below.
    if (snapshot_type == "dattobd")
        return std::make_unique<SnapshotDattobd>();
    KxLogStream(KxLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type
                                 << std::endl;
    return nullptr;
}

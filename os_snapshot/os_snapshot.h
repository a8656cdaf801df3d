// OS block-device snapshots of the device under a file-system resource
// (LVM or dattobd), for modules that back up file systems.
//
// A Snapshot object makes and removes one snapshot of one block device. The
// module framework (KxModuleUniversal, its OS-snapshot members) finds the
// device under a resource, picks the kind through SnapshotFactory, sizes the
// snapshot, mounts it read-only and removes it afterwards. The objects only
// run commands: destroying one does not remove what the system made.
//
// The command lines are built by the pure functions of
// os_snapshot/os_snapshot_commands.h and run through os_snapshot::run_command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// One block-device snapshot (abstract).
class Snapshot {
public:
    virtual ~Snapshot() = default;
    // Whether a snapshot of `device` can be made now.
    virtual bool check(const std::string& device) = 0;
    // Makes the snapshot of `device` (`name`: its lsblk name; `mountpoint`:
    // where its file system is mounted; `size`: the snapshot size in bytes).
    // On success `snapshot_device` receives the snapshot device's path.
    virtual bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                        const std::string& task_id, uintmax_t size, std::string& snapshot_device) = 0;
    // Deletes the snapshot made of `device`.
    virtual bool remove(const std::string& device) = 0;
};

// An LVM snapshot volume "/dev/mapper/NAME--kx--snap--TASK" of an LVM volume.
class SnapshotLVM : public Snapshot {
public:
    bool check(const std::string& device) override;
    bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    // Removes the volume made by create; `device` is not used.
    bool remove(const std::string& device) override;

    // The snapshot volume's path: set at the start of create, kept afterwards.
    std::string snapshot_path;
};

// A dattobd snapshot "/dev/dattoMINOR" with its copy-on-write file under
// the snapshotted file system's mount point.
class SnapshotDattobd : public Snapshot {
public:
    // Whether the dattobd kernel module is loaded.
    bool is_dattobd_ready() const;
    // True when the state file could be read; then `exists` tells whether
    // `device` has a snapshot and `minor` receives its minor.
    bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
    // One above the highest minor in use ("0" when none is used).
    bool get_dattobd_free_minor(std::string& minor);

    // Loaded, no snapshot of `device` yet, and a free minor stored in `minor`.
    bool check(const std::string& device) override;
    // Uses the minor stored by check.
    bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    // Destroys the snapshot of `device` found in the state file; true when
    // there is none.
    bool remove(const std::string& device) override;

    // The dattobd minor number as decimal text, set by check.
    std::string minor;
};

// Picks the snapshot kind for a block-device type and a snapshot type.
class SnapshotFactory {
public:
    // "lvm" on an "lvm" device: SnapshotLVM; "dattobd": SnapshotDattobd for
    // any device; anything else: empty (with a Warning or an Error).
    std::unique_ptr<Snapshot> createSnapshot(const std::string& block_device_type,
                                             const std::string& snapshot_type);
};

// One further OS snapshot of a module: the snapshot object, where it is
// mounted and the block device it was made of.
struct OsSnapshot {
    OsSnapshot() = default;
    OsSnapshot(std::unique_ptr<Snapshot> snapshot_object, std::string mount_directory, std::string device)
        : snapshot(std::move(snapshot_object)), mount_dir(std::move(mount_directory)),
          block_device(std::move(device))
    {
    }
    OsSnapshot(OsSnapshot&&) = default;
    OsSnapshot& operator=(OsSnapshot&&) = default;
    OsSnapshot(const OsSnapshot&) = delete;
    OsSnapshot& operator=(const OsSnapshot&) = delete;
    ~OsSnapshot() = default;

    std::unique_ptr<Snapshot> snapshot;
    std::string mount_dir;
    std::string block_device;
};

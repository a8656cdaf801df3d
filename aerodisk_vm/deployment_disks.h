// What a VM deployment has done to the disks of vAIR so far, and whose each
// disk is: the record from which the clean-up after a failure, or after a
// shutdown signal, learns which disks it may delete.
//
// A disk is the run's once its creation task has completed (or was still
// running when the wait for it ran out, as the deployment then goes on with
// it). Until then it is unconfirmed: a volume that carries the new name
// while the run's own creation task fails may be another restore's, which
// took the same name a moment earlier. Once vAIR has been asked to create
// the VM, the disks are that VM's. The clean-up deletes the run's disks
// only, and only while no VM has been asked for; what it leaves, it names.
//
// The shutdown clean-up reads the record from another thread while the
// deployment is stopped wherever the signal found it. So the record never
// moves in memory during a deployment (room for every disk is made first),
// and each change is published through an atomic flag or count after the
// data that it describes is complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "aerodisk_vm/vm_model.h"

class deployment_disks {
public:
    // A new deployment of `count` disks: nothing recorded, room for all.
    void begin(std::size_t count);

    // The creation of `record` (its name set; its id once the volume has
    // appeared) was asked for; whose the disk is, is not known yet. Called
    // again to add what was learnt about the same disk.
    void requested(const disk_to_create& record);
    // The disk's creation task completed: the disk is the run's.
    void confirmed(const disk_to_create& record);
    // vAIR is being asked to create the VM `vm_name` with the disks (`asked`
    // true), or refused to (false: the disks are the run's again).
    void vm_requested(bool asked, const std::string& vm_name = std::string());
    // The run's disks were deleted (or handed on): nothing left to undo.
    void forget();

    // The disks that are the run's, in creation order.
    std::vector<disk_to_create> owned() const;
    // True when an unconfirmed disk exists; `record` then holds it.
    bool unconfirmed(disk_to_create& record) const;
    // True when the disks belong to the VM that vAIR was asked to create;
    // `vm_name` then holds its name.
    bool handed_to_vm(std::string& vm_name) const;
    // What a clean-up may delete: the run's disks, none once they were
    // handed to a VM.
    std::vector<disk_to_create> deletable() const;

private:
    std::vector<disk_to_create> owned_;
    std::atomic<std::size_t> owned_count_{0};
    disk_to_create pending_;
    std::atomic<bool> pending_set_{false};
    std::string vm_name_;
    std::atomic<bool> vm_asked_{false};
};

// "'NAME' (ID: 'ID')" per disk, separated by ", ".
std::string describe_disks(const std::vector<disk_to_create>& disks);

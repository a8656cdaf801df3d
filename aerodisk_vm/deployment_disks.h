// What a VM deployment has done to the disks of vAIR so far, and whose each
// disk is: the record from which the clean-up after a failure, or after a
// shutdown signal, learns which disks it may delete.
//
// A disk is recorded, by its name and pool, before its creation is asked
// for: from then on it may exist, and a failure names it. It is the run's
// once its creation task has completed (or was still running when the wait
// for it ran out, as the deployment then goes on with it), and only by the
// id of the one new volume of its name that appeared after the request.
// Until then it is unconfirmed: a volume that carries the new name while the
// run's own creation task fails may be another party's, which took the same
// name a moment earlier. Once vAIR has been asked to create the VM, the
// disks are that VM's, and once vAIR lists it, the VM is made. The clean-up
// deletes the run's disks only, and only while no VM has been asked for;
// what it leaves, it names.
//
// The shutdown clean-up reads the record from another thread while the
// deployment is stopped wherever the signal found it. So the record never
// moves in memory during a deployment (room for every disk is made first),
// each change is published through an atomic flag or count after the data
// that it describes is complete, and a published disk in flight is never
// rewritten: what is learnt about it goes into the other of two slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "aerodisk_vm/vm_model.h"

class deployment_disks {
public:
    // A new deployment of `count` disks: nothing recorded, room for all.
    void begin(std::size_t count);

    // The creation of `record` (its name set; its id once the one new volume
    // of that name has appeared) in the pool `pool_name` is about to be asked
    // for, or was; whose the disk is, is not known yet. Called again to add
    // what was learnt about the same disk.
    void requested(const disk_to_create& record, const std::string& pool_name);
    // The disk's creation task completed: the disk is the run's.
    void confirmed(const disk_to_create& record);
    // vAIR is being asked to create the VM `vm_name` with the disks (`asked`
    // true), or refused to (false: the disks are the run's again).
    void vm_requested(bool asked, const std::string& vm_name = std::string());
    // vAIR lists the VM that it was asked to create under the new id `vm_id`:
    // the VM is made, with the run's disks. The record keeps both, so that a
    // stop from here on to the end of the run names them.
    void vm_made(const std::string& vm_id);
    // The deletion of `record`, one of the run's disks, was confirmed: it is
    // no longer the run's, so no later clean-up deletes it again.
    void deleted(const disk_to_create& record);
    // The run's disks were deleted (or handed on): nothing left to undo.
    void forget();

    // The disks that are the run's, in creation order.
    std::vector<disk_to_create> owned() const;
    // True when an unconfirmed disk may exist; `record` and `pool_name`
    // then hold it.
    bool unconfirmed(disk_to_create& record, std::string& pool_name) const;
    // True when the disks belong to the VM that vAIR was asked to create;
    // `vm_name` then holds its name.
    bool handed_to_vm(std::string& vm_name) const;
    // True once the VM is made (vm_made); `vm_name` and `vm_id` then hold it.
    bool made_vm(std::string& vm_name, std::string& vm_id) const;
    // What a clean-up may delete: the run's disks, none once they were
    // handed to a VM.
    std::vector<disk_to_create> deletable() const;

private:
    std::vector<disk_to_create> owned_;
    std::atomic<std::size_t> owned_count_{0};
    // Per disk of owned_: its deletion was confirmed. Room for every disk
    // is made by begin, like that of owned_.
    std::unique_ptr<std::atomic<bool>[]> deleted_;
    std::size_t deleted_room_ = 0;
    struct pending_disk {
        disk_to_create record;
        std::string pool_name;
    };
    pending_disk pending_[2];
    std::atomic<int> pending_slot_{-1};  // the published slot; -1: none
    std::string vm_name_;
    std::atomic<bool> vm_asked_{false};
    std::string vm_id_;
    std::atomic<bool> vm_made_{false};
};

// "'NAME' (ID: 'ID')" per disk, separated by ", ".
std::string describe_disks(const std::vector<disk_to_create>& disks);

/*
 * Keeps the record of a deployment's disks so that another thread can read it while the deployment
 * is stopped anywhere. A disk passes from a pending slot (requested) into the owned list
 * (confirmed); vm_requested and vm_made mark the hand-over to a VM; deleted and forget put disks
 * out of the clean-up's reach. Each writer completes its data before storing the atomic that
 * publishes it, and each reader loads that atomic before reading the data.
 */
#include "aerodisk_vm/deployment_disks.h"

void deployment_disks::begin(std::size_t count)
{
    // Unpublish first, then change the data behind the flags.
    vm_made_.store(false);
    vm_asked_.store(false);
    pending_slot_.store(-1);
    owned_count_.store(0);
    owned_.clear();
    owned_.reserve(count);
    // Every flag starts false. deleted_room_ bounds the indexes that deleted() and owned()
    // consult, so a disk confirmed beyond `count` is never marked deleted and stays in owned().
    deleted_.reset(new std::atomic<bool>[count]);
    deleted_room_ = count;
    for (std::size_t i = 0; i < count; ++i)
        deleted_[i].store(false);
}

void deployment_disks::requested(const disk_to_create& record, const std::string& pool_name)
{
    // The slot that is not published: a reader never sees a half-written disk.
    const int slot = pending_slot_.load() == 0 ? 1 : 0;
    pending_[slot].record = record;
    pending_[slot].pool_name = pool_name;
    pending_slot_.store(slot);
}

void deployment_disks::confirmed(const disk_to_create& record)
{
    // Within the room that begin made for every disk: the list does not move.
    owned_.push_back(record);
    // The count is stored after push_back, so a reader that loads it reads only complete entries.
    owned_count_.store(owned_.size());
    // A reader that comes between these two stores sees the disk both owned
    // and pending; unconfirmed() leaves out a pending disk that is owned.
    pending_slot_.store(-1);
}

void deployment_disks::vm_requested(bool asked, const std::string& vm_name)
{
    if (asked) {
        // Cleared before vm_name_ is rewritten, so handed_to_vm never reads a name while it is
        // being written.
        vm_asked_.store(false);
        vm_name_ = vm_name;
    }
    vm_asked_.store(asked);
}

void deployment_disks::vm_made(const std::string& vm_id)
{
    // Cleared before vm_id_ is rewritten and set after it, for the same reason as in vm_requested.
    vm_made_.store(false);
    vm_id_ = vm_id;
    vm_made_.store(true);
}

void deployment_disks::deleted(const disk_to_create& record)
{
    // Every owned entry whose id and name both match is marked.
    const std::size_t count = owned_count_.load();
    for (std::size_t i = 0; i < count; ++i)
        if (i < deleted_room_ && owned_[i].id == record.id && owned_[i].name == record.name)
            deleted_[i].store(true);
}

void deployment_disks::forget()
{
    pending_slot_.store(-1);
    owned_count_.store(0);
}

std::vector<disk_to_create> deployment_disks::owned() const
{
    const std::size_t count = owned_count_.load();
    std::vector<disk_to_create> disks;
    for (std::size_t i = 0; i < count; ++i)
        if (i >= deleted_room_ || !deleted_[i].load())
            disks.push_back(owned_[i]);
    return disks;
}

bool deployment_disks::unconfirmed(disk_to_create& record, std::string& pool_name) const
{
    const int slot = pending_slot_.load();
    if (slot < 0)
        return false;
    const pending_disk& pending = pending_[slot];
    // Compared by name only, and against owned(), which leaves out disks whose deletion was
    // confirmed.
    for (const auto& disk : owned())
        if (disk.name == pending.record.name)
            return false;
    record = pending.record;
    pool_name = pending.pool_name;
    return true;
}

bool deployment_disks::handed_to_vm(std::string& vm_name) const
{
    if (!vm_asked_.load())
        return false;
    vm_name = vm_name_;
    return true;
}

bool deployment_disks::made_vm(std::string& vm_name, std::string& vm_id) const
{
    // Needs vm_asked_ as well, so a later vm_requested(false) hides the made VM again.
    if (!vm_made_.load() || !vm_asked_.load())
        return false;
    vm_name = vm_name_;
    vm_id = vm_id_;
    return true;
}

std::vector<disk_to_create> deployment_disks::deletable() const
{
    // Once a VM was asked for, nothing is deletable; vm_requested(false) makes the owned disks
    // deletable again.
    return vm_asked_.load() ? std::vector<disk_to_create>() : owned();
}

std::string describe_disks(const std::vector<disk_to_create>& disks)
{
    std::string text;
    for (const auto& disk : disks) {
        if (!text.empty())
            text += ", ";
        // Disks a (id 1) and b (id 2) give "'a' (ID: '1'), 'b' (ID: '2')".
        text += "'" + disk.name + "' (ID: '" + disk.id + "')";
    }
    return text;
}

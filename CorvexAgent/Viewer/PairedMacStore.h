#pragma once
// The remembered hosts: loaded once from the record "pairedMacs.json" of the key store, changed by
// upsert after every authentication and by forget from the pages, and saved after each change. A save
// writes only what differs from what is known to be on disk: the list file when its content changed,
// a pairing code when it is new or changed (or an earlier write of it failed).
// Pairing codes are secrets: they live in the credential store (one item per host), never in the
// list file; a code an older file still carries is read once and moved out by the next save.
//
// Main thread only; owned by the viewer coordinator for the life of the process.

#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "CorvexAgent/Viewer/PairedMac.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class PairedMacStore {
public:
    PairedMacStore();

    const std::vector<PairedMac>& macs() const { return macs_; }
    std::optional<PairedMac> mac(const std::string& id) const;

    // Adds or updates (keeping addresses) the record, sorts newest first and saves. False when the
    // list or a pairing code did not reach the disk (logged): the record stays in memory, but after a
    // restart that host could not be reached without typing its code again.
    [[nodiscard]] bool upsert(const PairedMac& mac);
    // Removes the records with that id, deletes the host's remembered key and proof mark and the
    // stored code, and saves.
    void forget(const std::string& id);

    // Called after every change of macs(). Returns a token for removeObserver.
    int observe(std::function<void()> observer);
    void removeObserver(int token);

    // The list file's content for a list (codes left out), and the list in a file's content (nothing
    // when it is not an array of valid records). Exposed for the file-format tests.
    static std::optional<std::string> encode(const std::vector<PairedMac>& macs);
    static std::optional<std::vector<PairedMac>> decode(const std::string& text);

    static constexpr const char* recordKey = "pairedMacs.json";
    // The credential-store item that holds a host's pairing code.
    static std::string codeItem(const std::string& id);

private:
    // False when any write failed; each failure is logged with the host's id, never its code.
    bool save();
    void changed();

    std::vector<PairedMac> macs_;
    // What is known to be on disk: the list file's content and each host's stored code.
    std::optional<std::string> savedList_;
    std::map<std::string, std::string> savedCodes_;
    ChangeObservers observers_;
};

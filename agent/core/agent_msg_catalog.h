// AgentMsgCatalog: every text the agent shows to a person and every "msg" of its local API
// replies, looked up by a dotted key. The agent always shows the Chinese text; the English text
// and the translator's note travel with each entry.
//
//   registerAgentMessages(profile);              // once, right after logging is up
//   notice(msgText("agent.tray.started"));       // any thread afterwards
//
// This is the agent's own catalogue: it has neither the console catalogue's language choice
// nor its prefix rules.
#pragma once

#include "agent/core/agent_profile.h"

#include <map>
#include <mutex>
#include <string>

namespace cv_agent {

class AgentMsgCatalog {
public:
    struct Entry {
        std::string zh;            // what the agent shows
        std::string en;
        std::string description;   // where the text is shown and what it must contain
    };

    struct Counters {
        size_t entries = 0;
        size_t registerCount = 0;        // add() calls, duplicates included
        size_t duplicateOverwrites = 0;  // add() calls whose key was already present
        size_t emptyKey = 0;
        size_t emptyText = 0;            // entries whose Chinese text is empty
    };

    static AgentMsgCatalog& instance();

    // Creates the entry or replaces its three texts (the last registration wins); a key already
    // present is warned about. A null key is the empty key.
    void add(const char* key, const std::string& zh, const std::string& en, const std::string& description);

    // True and the entry's texts into each output given, when the key is present; a null key or
    // an absent key gives false and leaves the outputs alone.
    bool find(const char* key, std::string* zh = nullptr, std::string* en = nullptr,
              std::string* description = nullptr) const;

    // The Chinese text (even when empty) of a present key; otherwise the key itself ("" for null).
    std::string text(const char* key) const;

    // Walks the entries in key order, warns about an empty key and each empty Chinese text, then
    // logs one summary line. Returns the counts it logged.
    Counters selfCheck() const;

    AgentMsgCatalog() = default;   // tests may build their own; the agent uses instance()
    AgentMsgCatalog(const AgentMsgCatalog&) = delete;
    AgentMsgCatalog& operator=(const AgentMsgCatalog&) = delete;

private:
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    size_t registerCount_ = 0;
    size_t duplicateOverwrites_ = 0;
};

// AgentMsgCatalog::instance().text(key).
std::string msgText(const char* key);
inline std::string msgText(const std::string& key) { return msgText(key.c_str()); }

// Fills the catalogue with the agent's 162 entries (eight of them built from the profile),
// checks that every operation-engine message key has a text of its own, and ends with
// selfCheck. Returns the number of operation keys without a text (0 with this table).
int registerAgentMessages(const AgentProfile& profile, AgentMsgCatalog& catalog = AgentMsgCatalog::instance());

// The operation-key check of registerAgentMessages on its own: a key whose text is empty or
// equals the key is warned about and counted. Returns the number missing.
int checkOpMessageKeys(const AgentMsgCatalog& catalog);

} // namespace cv_agent

#include "agent/core/agent_msg_catalog.h"

#include "common/cv_log.h"
#include "op/api_op_message_keys.h"

namespace cv_agent {

AgentMsgCatalog& AgentMsgCatalog::instance() {
    static AgentMsgCatalog catalog;
    return catalog;
}

void AgentMsgCatalog::add(const char* key, const std::string& zh, const std::string& en,
                          const std::string& description) {
    const std::string k = key ? key : "";
    std::lock_guard<std::mutex> lock(mu_);
    ++registerCount_;
    auto it = entries_.find(k);
    if (it != entries_.end()) {
        ++duplicateOverwrites_;
        CVLOG_WARN << "[MsgCatalog] duplicate key, overwrite: " << k;
        it->second = Entry{zh, en, description};
        return;
    }
    entries_.emplace(k, Entry{zh, en, description});
}

bool AgentMsgCatalog::find(const char* key, std::string* zh, std::string* en, std::string* description) const {
    if (!key) return false;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (zh) *zh = it->second.zh;
    if (en) *en = it->second.en;
    if (description) *description = it->second.description;
    return true;
}

std::string AgentMsgCatalog::text(const char* key) const {
    if (!key) return std::string();
    std::string zh;
    if (find(key, &zh)) return zh;
    return key;
}

AgentMsgCatalog::Counters AgentMsgCatalog::selfCheck() const {
    std::lock_guard<std::mutex> lock(mu_);
    Counters c;
    c.entries = entries_.size();
    c.registerCount = registerCount_;
    c.duplicateOverwrites = duplicateOverwrites_;
    for (const auto& kv : entries_) {
        if (kv.first.empty()) {
            ++c.emptyKey;
            CVLOG_WARN << "[MsgCatalog] selfCheck: empty key entry";
        }
        if (kv.second.zh.empty()) {
            ++c.emptyText;
            CVLOG_WARN << "[MsgCatalog] selfCheck: empty text for key=" << kv.first;
        }
    }
    CVLOG_INFO << "[MsgCatalog] selfCheck: entries=" << static_cast<unsigned long long>(c.entries)
               << " registerCount=" << static_cast<unsigned long long>(c.registerCount)
               << " duplicateOverwrites=" << static_cast<unsigned long long>(c.duplicateOverwrites)
               << " emptyKey=" << static_cast<unsigned long long>(c.emptyKey)
               << " emptyText=" << static_cast<unsigned long long>(c.emptyText);
    return c;
}

std::string msgText(const char* key) { return AgentMsgCatalog::instance().text(key); }

int checkOpMessageKeys(const AgentMsgCatalog& catalog) {
    const std::vector<const char*>& keys = cv_op::apiOpMessageKeys();
    int missing = 0;
    for (const char* key : keys) {
        const std::string t = catalog.text(key);
        if (t.empty() || t == key) {
            CVLOG_WARN << "op msgkey has no user-facing text:" << key;
            ++missing;
        }
    }
    if (missing > 0)
        CVLOG_WARN << "op msgkey self-check failed, missing =" << missing << "total ="
                   << static_cast<unsigned long long>(keys.size());
    return missing;
}

} // namespace cv_agent

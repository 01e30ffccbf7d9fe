#pragma once
// What the session lists (sidebar card, Connect page, popover) read of one viewer session, copied
// from its published state so that the list decisions are plain functions. Main thread.

#include "CorvexAgent/Viewer/ViewerSession.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SessionFacts {
    std::string id;
    ViewerPhase phase;
    std::string macName;
    std::optional<std::string> macDeviceID;
    bool videoReady = false;
    ViewerSession::Stats stats;

    static SessionFacts of(const ViewerSession& session) {
        const auto& p = session.published();
        return SessionFacts{session.id(), p.phase, p.macName, p.macDeviceID, p.videoReady, p.stats};
    }
    static std::vector<SessionFacts> of(const std::vector<std::shared_ptr<ViewerSession>>& sessions) {
        std::vector<SessionFacts> out;
        for (const auto& s : sessions)
            if (s) out.push_back(of(*s));
        return out;
    }
};

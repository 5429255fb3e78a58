// The executive's mediator: a table of colleagues by identity.
#ifndef DCP_EXECUTIVEMEDIATOR_H
#define DCP_EXECUTIVEMEDIATOR_H

#include "dcp/MessagePackage.h"
#include "dcp/ProtocolExecutive.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace dcp {

class ProtocolExecutive::Mediator : public ExecutiveMediator {
public:
    Mediator() = default;
    // Drops every registered colleague.
    ~Mediator() override;

    // Under the mutex: the colleague's Accept result, or E_Relay.
    Status Relay(ExecutiveComponent target, const MessagePackage_t &package) override;

    // Enters colleague under its component and links it to self; a second
    // colleague under a component already registered changes nothing.
    void RegisterColleague(std::weak_ptr<ExecutiveMediator> self, const SharedColleague_t &colleague);
    // Removes the entry of colleague's component, whatever colleague it
    // holds. The colleague keeps its link.
    void DeregisterColleague(const SharedColleague_t &colleague);
    bool IsRegistered(ExecutiveComponent component) const;

private:
    std::mutex mutex;
    std::map<ExecutiveComponent, SharedColleague_t> colleagues;
    // Registered components, readable without the mutex.
    std::atomic<unsigned> registeredMask{0};
};

using SharedMediator_t = std::shared_ptr<ProtocolExecutive::Mediator>;

} // namespace dcp

#endif

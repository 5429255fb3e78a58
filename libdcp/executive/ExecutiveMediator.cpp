/*
 * Routes message packages between executive components through a mediator that holds at most one
 * colleague per component. Registration gives the colleague a weak link back; Forward turns that
 * link into a strong pointer and calls Relay, which looks up the target and hands the package to
 * its Accept. A mutex guards the colleague map, while a bit mask updated alongside it lets
 * IsRegistered answer without locking.
 */
#include "dcp/ExecutiveMediator.h"

#include "dcp/NameTables.h"

namespace dcp {

std::ostream &operator<<(std::ostream &os, ExecutiveComponent component)
{
    switch (component) {
    case ExecutiveComponent::Core:
        return os << "ExecutiveComponent::Core";
    case ExecutiveComponent::DcpHub:
        return os << "ExecutiveComponent::DcpHub";
    case ExecutiveComponent::EcpHub:
        return os << "ExecutiveComponent::EcpHub";
    }
    return os;
}

ExecutiveMediator::~ExecutiveMediator() = default;

ExecutiveColleague::~ExecutiveColleague() = default;

void ExecutiveColleague::SetMediator(std::weak_ptr<ExecutiveMediator> link)
{
    std::lock_guard<std::mutex> lock(linkMutex);
    mediator = std::move(link);
}

Status ExecutiveColleague::Forward(ExecutiveComponent target, const MessagePackage_t &package)
{
    // The strong pointer keeps the mediator alive through Relay; linkMutex is released first so it
    // isn't held while the target runs.
    std::shared_ptr<ExecutiveMediator> strong;
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        strong = mediator.lock();
    }
    if (!strong)
        return Status::E_Forward;
    return strong->Relay(target, package);
}

namespace {

unsigned Bit(ExecutiveComponent component)
{
    return 1u << (static_cast<unsigned>(component) & 31u);
}

} // namespace

ProtocolExecutive::Mediator::~Mediator()
{
    // Declared outside the locked block so that the references are dropped after the mutex is
    // free.
    std::map<ExecutiveComponent, SharedColleague_t> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(colleagues);
        registeredMask = 0;
    }
}

Status ProtocolExecutive::Mediator::Relay(ExecutiveComponent target, const MessagePackage_t &package)
{
    // Held through Accept, so packages are delivered one at a time and Accept must not call back
    // into this mediator's locking methods on the same thread.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = colleagues.find(target);
    if (it == colleagues.end())
        return Status::E_Relay;
    return it->second->Accept(package);
}

void ProtocolExecutive::Mediator::RegisterColleague(std::weak_ptr<ExecutiveMediator> self,
                                                    const SharedColleague_t &colleague)
{
    if (!colleague)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    ExecutiveComponent component = colleague->GetComponent();
    if (colleagues.count(component))
        return;
    // The link is set before the colleague becomes reachable through the map. A component already
    // taken keeps its first colleague, and the newcomer gets no link.
    colleague->SetMediator(std::move(self));
    colleagues.emplace(component, colleague);
    registeredMask |= Bit(component);
}

void ProtocolExecutive::Mediator::DeregisterColleague(const SharedColleague_t &colleague)
{
    if (!colleague)
        return;
    // Declared before the lock, hence destroyed after it: a colleague's destructor can't run under
    // the mutex from here.
    SharedColleague_t released;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = colleagues.find(colleague->GetComponent());
    if (it == colleagues.end())
        return;
    released = std::move(it->second);
    colleagues.erase(it);
    registeredMask &= ~Bit(colleague->GetComponent());
}

bool ProtocolExecutive::Mediator::IsRegistered(ExecutiveComponent component) const
{
    unsigned c = static_cast<unsigned>(component);
    // The range test comes first because Bit wraps at 32: a value of 33 would otherwise test the
    // same bit as 1.
    return c >= 1 && c <= 3 && (registeredMask.load() & Bit(component)) != 0;
}

} // namespace dcp

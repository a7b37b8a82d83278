/*
 * Keeps one current feed for each thread, set by scopes that restore the previous one when they
 * end, and counts the holds on a feed so that letting go of the last one runs its resume function.
 */
#include "QKLConnection/QKLFeed.h"

namespace QKL {
namespace {

thread_local QKLFeed* currentFeed = nullptr;

}  // namespace

QKLFeed* QKLFeed::current()
{
    return currentFeed;
}

QKLFeed::Scope::Scope(QKLFeed* feed) : m_feed(feed), m_before(std::exchange(currentFeed, feed)) {}

QKLFeed::Scope::~Scope()
{
    currentFeed = m_before;
}

bool QKLFeed::waitsWith(const QKLMessage& message) const
{
    if (hasFlag(message, Flag::Event))
        return false;
    const bool request = hasFlag(message, Flag::WantsReply);
    // For example, with `ForAnswers` a message flagged `More` waits, but the same message without
    // it is final and does not.
    return m_waits == Waits::ForRequests ? request : !request && hasFlag(message, Flag::More);
}

void QKLFeed::delivered(const QKLMessage& message)
{
    if (m_waits == Waits::ForAnswers && !hasFlag(message, Flag::WantsReply | Flag::More | Flag::Event))
        ++m_answered;
}

void QKLFeed::release()
{
    // With two holds the first release only counts down to 1, and the second resumes.
    if (--m_holds == 0 && m_resume)
        m_resume();
}

}  // namespace QKL

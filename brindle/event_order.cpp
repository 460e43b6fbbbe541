/*
 * Hands lines, warnings and pictures to the observer in the order they were reported, even when
 * some come from work still running. An event goes straight out while the queue is empty; behind a
 * pending entry, later events line up. deliverReady drains the queue without blocking, and
 * deliverAll waits for whatever is left.
 */
#include "brindle/event_order.h"


namespace brindle {

EventOrder::EventOrder(Observer* observer, std::map<std::string, cv::Mat>* pictures,
                       std::vector<std::string>* warnings)
    : observer_(observer), pictures_(pictures), warnings_(warnings)
{
}

void EventOrder::line(std::string text) { push({Event::Kind::Line, std::move(text), {}}); }

void EventOrder::warning(std::string text)
{
    // The list is filled at the call, so it holds the warning even while its event still waits in
    // the queue.
    if (warnings_) warnings_->push_back(text);
    push({Event::Kind::Warning, std::move(text), {}});
}

void EventOrder::picture(std::string name, cv::Mat image)
{
    push({Event::Kind::Picture, std::move(name), std::move(image)});
}

void EventOrder::batch(EventBatch batch)
{
    for (Event& event : batch.events) push(std::move(event));
}

void EventOrder::push(Event event)
{
    if (queue_.empty()) {
        deliver(event);
        return;
    }
    queue_.push_back(Entry{std::move(event), {}});
    deliverReady();
}

void EventOrder::deliverReady()
{
    while (!queue_.empty()) {
        Entry& front = queue_.front();
        if (front.pending.take) {
            if (!front.pending.ready()) return;
            // Copied because pop_front destroys the entry; the copy keeps the shared future, and
            // so the events, alive through the loop.
            const Pending pending = front.pending;
            queue_.pop_front();
            // Delivered ahead of everything queued after it.
            const std::vector<Event>& events = pending.take().events;
            // Each push_front lands before the last one, so the walk runs backwards: C, B, A give
            // A, B, C.
            for (auto it = events.rbegin(); it != events.rend(); ++it) queue_.push_front(Entry{*it, {}});
            continue;
        }
        const Event event = std::move(front.event);
        queue_.pop_front();
        deliver(event);
    }
}

void EventOrder::deliverAll()
{
    while (!queue_.empty()) {
        if (queue_.front().pending.wait) queue_.front().pending.wait();
        deliverReady();
    }
}

void EventOrder::deliver(const Event& event)
{
    switch (event.kind) {
    case Event::Kind::Line:
        if (observer_) observer_->line(event.text);
        break;
    case Event::Kind::Warning:
        if (observer_) observer_->warning(event.text);
        break;
    case Event::Kind::Picture:
        if (pictures_) (*pictures_)[event.text] = event.image;
        if (observer_) observer_->picture(event.text, event.image);
        break;
    }
}

}  // namespace brindle

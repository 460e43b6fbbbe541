// The run's report, delivered in order. Work that runs on a worker thread (a
// level's result images while the next level matches) produces its lines and
// pictures as a batch; the batch keeps its place in the sequence, and what comes
// after it waits until it is complete. Everything reaches the observer on the
// thread that owns the report.
#pragma once

#include "brindle/brindle.h"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace brindle {

struct Event {
    enum class Kind { Line, Warning, Picture };
    Kind kind;
    std::string text;  // the line, the warning, or the picture's name
    cv::Mat image;
};

// Events collected off the report's thread.
struct EventBatch {
    std::vector<Event> events;
    void line(std::string text) { events.push_back({Event::Kind::Line, std::move(text), {}}); }
    void picture(std::string name, cv::Mat image)
    {
        events.push_back({Event::Kind::Picture, std::move(name), std::move(image)});
    }
};

class EventOrder {
public:
    // `pictures` receives every picture when not null; `warnings` every warning.
    EventOrder(Observer* observer, std::map<std::string, cv::Mat>* pictures, std::vector<std::string>* warnings);

    void line(std::string text);
    void warning(std::string text);
    void picture(std::string name, cv::Mat image);
    void batch(EventBatch batch);
    // Work still running whose `events` member is delivered in this place once the
    // work is done.
    template <class Work>
    void pending(std::shared_future<Work> work, EventBatch Work::*events)
    {
        Pending p;
        p.ready = [work] { return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        p.wait = [work] { work.wait(); };
        p.take = [work, events]() -> const EventBatch& { return work.get().*events; };
        queue_.push_back(Entry{Event{}, std::move(p)});
        deliverReady();
    }

    // Delivers everything that can go out now, in order.
    void deliverReady();
    // Waits for every pending batch and delivers everything.
    void deliverAll();

private:
    struct Pending {
        std::function<bool()> ready;
        std::function<void()> wait;
        std::function<const EventBatch&()> take;
    };
    struct Entry {
        Event event;
        Pending pending;  // set for work still running
    };
    void deliver(const Event& event);
    void push(Event event);

    Observer* observer_;
    std::map<std::string, cv::Mat>* pictures_;
    std::vector<std::string>* warnings_;
    std::deque<Entry> queue_;
};

}  // namespace brindle

// How the agent's heap gives memory back, read by the allocator before its first block: what lies free for a second
// goes back to the system, at once and not in two steps, by a thread of its own that sleeps while there is none.
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

// ReplayGain loudness: equal-loudness filter (10th-order Yule-Walker then a
// 2nd-order Butterworth high-pass), mean power of 50 ms windows into a
// histogram of 0.01 dB steps, 95th percentile against the 64.82 dB reference.
#include "replaygain.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "kernels.h"
#include "tables/kernel_choice.h"

namespace tuvo::enc {

namespace {

constexpr int kRateCount = 9;
constexpr long kRates[kRateCount] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr float kPinkReference = 64.82f;
constexpr int kStepsPerDb = 100;

// Published coefficients of the reference analysis, interleaved b0, a1, b1,
// a2, b2, ... (a0 = 1 not stored), one row per rate in kRates order.
const float kYule[kRateCount][2 * kRgOrder + 1] = {
    {0.03857599435200f, -3.84664617118067f, -0.02160367184185f, 7.81501653005538f, -0.00123395316851f,
     -11.34170355132042f, -0.00009291677959f, 13.05504219327545f, -0.01655260341619f, -12.28759895145294f,
     0.02161526843274f, 9.48293806319790f, -0.02074045215285f, -5.87257861775999f, 0.00594298065125f,
     2.75465861874613f, 0.00306428023191f, -0.86984376593551f, 0.00012025322027f, 0.13919314567432f,
     0.00288463683916f},
    {0.05418656406430f, -3.47845948550071f, -0.02911007808948f, 6.36317777566148f, -0.00848709379851f,
     -8.54751527471874f, -0.00851165645469f, 9.47693607801280f, -0.00834990904936f, -8.81498681370155f,
     0.02245293253339f, 6.85401540936998f, -0.02596338512915f, -4.39470996079559f, 0.01624864962975f,
     2.19611684890774f, -0.00240879051584f, -0.75104302451432f, 0.00674613682247f, 0.13149317958808f,
     -0.00187763777362f},
    {0.15457299681924f, -2.37898834973084f, -0.09331049056315f, 2.84868151156327f, -0.06247880153653f,
     -2.64577170229825f, 0.02163541888798f, 2.23697657451713f, -0.05588393329856f, -1.67148153367602f,
     0.04781476674921f, 1.00595954808547f, 0.00222312597743f, -0.45953458054983f, 0.03174092540049f,
     0.16378164858596f, -0.01390589421898f, -0.05032077717131f, 0.00651420667831f, 0.02347897407020f,
     -0.00881362733839f},
    {0.30296907319327f, -1.61273165137247f, -0.22613988682123f, 1.07977492259970f, -0.08587323730772f,
     -0.25656257754070f, 0.03282930172664f, -0.16276719120440f, -0.00915702933434f, -0.22638893773906f,
     -0.02364141202522f, 0.39120800788284f, -0.00584456039913f, -0.22138138954925f, 0.06276101321749f,
     0.04500235387352f, -0.00000828086748f, 0.02005851806501f, 0.00205861885564f, 0.00302439095741f,
     -0.02950134983287f},
    {0.33642304856132f, -1.49858979367799f, -0.25572241425570f, 0.87350271418188f, -0.11828570177555f,
     0.12205022308084f, 0.11921148675203f, -0.80774944671438f, -0.07834489609479f, 0.47854794562326f,
     -0.00469977914380f, -0.12453458140019f, -0.00589500224440f, -0.04067510197014f, 0.05724228140351f,
     0.08333755284107f, 0.00832043980773f, -0.04237348025746f, -0.01635381384540f, 0.02977207319925f,
     -0.01760176568150f},
    {0.44915256608450f, -0.62820619233671f, -0.14351757464547f, 0.29661783706366f, -0.22784394429749f,
     -0.37256372942400f, -0.01419140100551f, 0.00213767857124f, 0.04078262797139f, -0.42029820170918f,
     -0.12398163381748f, 0.22199650564824f, 0.04097565135648f, 0.00613424350682f, 0.10478503600251f,
     0.06747620744683f, -0.01863887810927f, 0.05784820375801f, -0.03193428438915f, 0.03222754072173f,
     0.00541907748707f},
    {0.56619470757641f, -1.04800335126349f, -0.75464456939302f, 0.29156311971249f, 0.16242137742230f,
     -0.26806001042947f, 0.16744243493672f, 0.00819999645858f, -0.18901604199609f, 0.45054734505008f,
     0.30931782841830f, -0.33032403314006f, -0.27562961986224f, 0.06739368333110f, 0.00647310677246f,
     -0.04784254229033f, 0.08647503780351f, 0.01639907836189f, -0.03788984554840f, 0.01807364323573f,
     -0.00588215443421f},
    {0.58100494960553f, -0.51035327095184f, -0.53174909058578f, -0.31863563325245f, -0.14289799034253f,
     -0.20256413484477f, 0.17520704835522f, 0.14728154134330f, 0.02377945217615f, 0.38952639978999f,
     0.15558449135573f, -0.23313271880868f, -0.25344790059353f, -0.05246019024463f, 0.01628462406333f,
     -0.02505961724053f, 0.06920467763959f, 0.02442357316099f, -0.03721611395801f, 0.01818801111503f,
     -0.00749618797172f},
    {0.53648789255105f, -0.25049871956020f, -0.42163034350696f, -0.43193942311114f, -0.00275953611929f,
     -0.03424681017675f, 0.04267842219415f, -0.04678328784242f, -0.10214864179676f, 0.26408300200955f,
     0.14590772289388f, 0.15113130533216f, -0.02459864859345f, -0.17556493366449f, -0.11202315195388f,
     -0.18823009262115f, -0.04060034127000f, 0.05477720428674f, 0.04788665548180f, 0.04704409688120f,
     -0.02217936801134f},
};

const float kButter[kRateCount][5] = {
    {0.98621192462708f, -1.97223372919527f, -1.97242384925416f, 0.97261396931306f, 0.98621192462708f},
    {0.98500175787242f, -1.96977855582618f, -1.97000351574484f, 0.97022847566350f, 0.98500175787242f},
    {0.97938932735214f, -1.95835380975398f, -1.95877865470428f, 0.95920349965459f, 0.97938932735214f},
    {0.97531843204928f, -1.95002759149878f, -1.95063686409857f, 0.95124613669835f, 0.97531843204928f},
    {0.97316523498161f, -1.94561023566527f, -1.94633046996323f, 0.94705070426118f, 0.97316523498161f},
    {0.96454515552826f, -1.92783286977036f, -1.92909031105652f, 0.93034775234268f, 0.96454515552826f},
    {0.96009142950541f, -1.91858953033784f, -1.92018285901082f, 0.92177618768381f, 0.96009142950541f},
    {0.95856916599601f, -1.91542108074780f, -1.91713833199203f, 0.91885558323625f, 0.95856916599601f},
    {0.94597685600279f, -1.88903307939452f, -1.89195371200558f, 0.89487434461664f, 0.94597685600279f},
};

// Filter arithmetic runs on pairs of samples, [L(t) R(t) L(t+1) R(t+1)]:
// each lane does the operations of the direct-form filter in its order,
// so every form gives the bits of a one-sample-at-a-time filter.
typedef float Pair __attribute__((vector_size(16)));
typedef double Doubles __attribute__((vector_size(16)));
typedef double PairOfDoubles __attribute__((vector_size(32)));

TUVO_KERNEL_BODY Pair load_pair(const float* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TUVO_KERNEL_BODY void store_pair(float* p, Pair v) { std::memcpy(p, &v, sizeof v); }

TUVO_KERNEL_BODY Pair splat(float c) { return Pair{c, c, c, c}; }

// The high lanes of a followed by the low lanes of b.
TUVO_KERNEL_BODY Pair straddle(Pair a, Pair b) { return __builtin_shufflevector(a, b, 2, 3, 4, 5); }

// Finishes a pair of recursive outputs from a = (feed-forward - older
// feedback) and the previous pair of outputs: out(t) = a(t) - out(t-1) * a1
// for both samples, the second one waiting on the first.
TUVO_KERNEL_BODY Pair finish_pair(Pair a, Pair prev, Pair a1) {
    const Pair prev_term = prev * a1;
    const Pair first = __builtin_shufflevector(prev_term, prev_term, 2, 3, 2, 3);
    const Pair lo = a - first;  // low lanes: out(t)
    const Pair second = lo * a1;
    return a - __builtin_shufflevector(first, second, 0, 1, 4, 5);
}

// Squares both samples at once; the sums take them one after the other.
TUVO_KERNEL_BODY void add_squares(Doubles& acc, Pair v, bool both) {
    const PairOfDoubles d = __builtin_convertvector(v, PairOfDoubles);
    const PairOfDoubles squares = d * d;
    acc = acc + __builtin_shufflevector(squares, squares, 0, 1);
    if (both) acc = acc + __builtin_shufflevector(squares, squares, 2, 3);
}

// The equal-loudness filter's feed-forward part has no recursion: it runs over
// the whole segment first, in place of the output it starts.
TUVO_KERNEL_BODY void yule_feed_forward(const float* __restrict x, float* __restrict y, int floats, const float* k) {
    const float b0 = k[0], b1 = k[2], b2 = k[4], b3 = k[6], b4 = k[8], b5 = k[10], b6 = k[12], b7 = k[14], b8 = k[16],
                b9 = k[18], b10 = k[20];
    for (int j = 0; j < floats; ++j)
        y[j] = 1e-10f + x[j] * b0 + x[j - 2] * b1 + x[j - 4] * b2 + x[j - 6] * b3 + x[j - 8] * b4 + x[j - 10] * b5 +
               x[j - 12] * b6 + x[j - 14] * b7 + x[j - 16] * b8 + x[j - 18] * b9 + x[j - 20] * b10;
}

// The feedback terms are summed oldest first and the newest last, so that each
// output waits on the previous one for one multiply and one subtraction.
TUVO_KERNEL_BODY void filter_body(ReplayGainState& rg, int n, const float* k, const float* h, double* sums) {
    const float* x = rg.input.data() + 2 * kRgOrder;
    float* y = rg.yule.data() + 2 * kRgOrder;
    float* z = rg.butter.data() + 2 * kRgOrder;
    const int pairs = (n + 1) / 2;
    yule_feed_forward(x, y, 4 * pairs, k);

    const Pair a1 = splat(k[1]), a2 = splat(k[3]), a3 = splat(k[5]), a4 = splat(k[7]), a5 = splat(k[9]),
               a6 = splat(k[11]), a7 = splat(k[13]), a8 = splat(k[15]), a9 = splat(k[17]), a10 = splat(k[19]);
    const Pair hb0 = splat(h[0]), ha1 = splat(h[1]), hb1 = splat(h[2]), ha2 = splat(h[3]), hb2 = splat(h[4]);
    // even[m]: outputs (t-2m-2, t-2m-1); odd[m]: (t-2m-3, t-2m-2).
    Pair even0 = load_pair(y - 4), even1 = load_pair(y - 8), even2 = load_pair(y - 12), even3 = load_pair(y - 16),
         even4 = load_pair(y - 20);
    Pair odd0 = load_pair(y - 6), odd1 = load_pair(y - 10), odd2 = load_pair(y - 14), odd3 = load_pair(y - 18);
    Pair high_prev = load_pair(z - 4);
    Doubles acc{0.0, 0.0};
    for (int p = 0; p < pairs; ++p) {
        const Pair older = even4 * a10 + odd3 * a9 + even3 * a8 + odd2 * a7 + even2 * a6 + odd1 * a5 + even1 * a4 +
                           odd0 * a3 + even0 * a2;
        const Pair out = finish_pair(load_pair(y + 4 * p) - older, even0, a1);
        store_pair(y + 4 * p, out);
        const Pair shifted = straddle(even0, out);  // outputs (t-1, t)
        const Pair high_in = out * hb0 + shifted * hb1 + even0 * hb2 - high_prev * ha2;
        const Pair high = finish_pair(high_in, high_prev, ha1);
        store_pair(z + 4 * p, high);
        add_squares(acc, high, 2 * p + 1 < n);
        high_prev = high;
        even4 = even3, even3 = even2, even2 = even1, even1 = even0, even0 = out;
        odd3 = odd2, odd2 = odd1, odd1 = odd0, odd0 = shifted;
    }
    sums[0] += acc[0];
    sums[1] += acc[1];
}

void filter_portable(ReplayGainState& rg, int n, const float* k, const float* h, double* sums) {
    filter_body(rg, n, k, h, sums);
}

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void filter_x86_64_v3(ReplayGainState& rg, int n, const float* k, const float* h, double* sums) {
    filter_body(rg, n, k, h, sums);
}

// One answer for the whole encoder: whether its kernel table chose these forms.
bool runs_x86_64_v3() {
    for (const KernelTable& table : kernel_variants())
        if (std::strcmp(table.name, "x86-64-v3") == 0) return true;
    return false;
}
#endif

const KernelChoice<RgVariant, 2>& supported() {
    static const KernelChoice<RgVariant, 2> s = [] {
        KernelChoice<RgVariant, 2> choice;
        choice.add({"portable", filter_portable});
#ifdef TUVO_HAVE_X86_64_V3
        if (runs_x86_64_v3()) choice.add({"x86-64-v3", filter_x86_64_v3});
#endif
        return choice;
    }();
    return s;
}

void clear_filters(ReplayGainState& rg) {
    rg.input.fill(0.0f);
    rg.yule.fill(0.0f);
    rg.butter.fill(0.0f);
    rg.window_count = 0;
    rg.window_sums = {0.0, 0.0};
}

float gain_from_histogram(const uint32_t* hist) {
    uint64_t n = 0;
    for (int i = 0; i < kRgHistogramSize; ++i) n += hist[i];
    if (n == 0) return kRgNotEnoughSamples;
    int64_t limit = static_cast<int64_t>(std::ceil(static_cast<double>(n) * 0.05));
    int i = kRgHistogramSize;
    while (i-- > 0) {
        limit -= hist[i];
        if (limit <= 0) break;
    }
    if (i < 0) i = 0;
    return kPinkReference - static_cast<float>(i) / static_cast<float>(kStepsPerDb);
}

}  // namespace

RgFilterRows rg_filter_rows(long sample_rate) {
    for (int i = 0; i < kRateCount; ++i)
        if (kRates[i] == sample_rate) return {kYule[i], kButter[i]};
    return {};
}

int rg_reset_rate(ReplayGainState& rg, long sample_rate) {
    const RgFilterRows rows = rg_filter_rows(sample_rate);
    if (rows.yule == nullptr) return 0;
    rg_wait(rg);
    clear_filters(rg);
    rg.title_histogram.fill(0);
    rg.rows = rows;
    rg.window_samples = static_cast<int>((sample_rate + 19) / 20);
    return 1;
}

int rg_init(ReplayGainState& rg, long sample_rate) {
    if (!rg_reset_rate(rg, sample_rate)) return 0;
    rg.album_histogram.fill(0);
    return 1;
}

namespace {

// Moves the last kRgOrder samples of a segment of n in front of the next one.
void keep_history(std::array<float, kRgBufferFloats>& buffer, int n) {
    std::memmove(buffer.data(), buffer.data() + 2 * n, sizeof(float) * 2 * kRgOrder);
}

void count_window(ReplayGainState& rg) {
    const double power = (rg.window_sums[0] + rg.window_sums[1]) / rg.window_count * 0.5 + 1e-37;
    int v = static_cast<int>(static_cast<double>(kStepsPerDb) * 10.0 * std::log10(power));
    v = std::clamp(v, 0, kRgHistogramSize - 1);
    rg.title_histogram[v]++;
    rg.window_sums = {0.0, 0.0};
    rg.window_count = 0;
}

}  // namespace

namespace {

// right is left for one channel.
void analyze_in_line(const RgVariant& form, ReplayGainState& rg, const float* left, const float* right,
                     std::size_t count) {
    std::size_t pos = 0;
    while (pos < count) {
        // Segments end at window ends and, as the window sums always have,
        // after the first kRgOrder samples of a call: the sums of squares keep
        // their order of additions.
        std::size_t limit = std::min<std::size_t>(count - pos, rg.window_samples - rg.window_count);
        if (pos < kRgOrder) limit = std::min<std::size_t>(limit, kRgOrder - pos);
        const int n = static_cast<int>(limit);
        float* x = rg.input.data() + 2 * kRgOrder;
        for (int i = 0; i < n; ++i) {
            x[2 * i] = left[pos + i];
            x[2 * i + 1] = right[pos + i];
        }
        x[2 * n] = x[2 * n + 1] = 0.0f;  // the odd sample out of the last pair
        form.filter(rg, n, rg.rows.yule, rg.rows.butter, rg.window_sums.data());
        keep_history(rg.input, n);
        keep_history(rg.yule, n);
        keep_history(rg.butter, n);
        pos += limit;
        rg.window_count += n;
        if (rg.window_count == rg.window_samples) count_window(rg);
    }
}

}  // namespace

// Calls are copied into a ring of slots, several short calls to a slot, and
// the thread analyses them in order, each as the call it was. Only the owner
// of the state fills slots, only the thread empties them; the mutex hands
// each full slot over. Each side wakes the other only when it sleeps, and the
// thread sleeps until kWakeAt slots wait (or the owner waits): a wake-up costs
// the owner about as much as analysing a frame. The slots past kWakeAt cover
// the time a woken thread waits for a processor on a busy machine.
struct RgWorker {
    static constexpr int kSlots = 32;
    static constexpr int kWakeAt = 8;
    static constexpr int kCallsPerSlot = 64;
    struct Slot {
        std::array<float, kRgWorkerCall> left, right;
        std::array<int, kCallsPerSlot> calls;  // their lengths
        int call_count = 0;
        int filled = 0;
        int channels = 0;
        const RgVariant* form = nullptr;

        bool takes(const RgVariant& f, int count, int ch) const {
            return call_count < kCallsPerSlot && filled + count <= kRgWorkerCall && channels == ch && form == &f;
        }
    };

    explicit RgWorker(ReplayGainState& rg) : rg(rg) {}

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (queued == 0 && !stopping) {
                thread_sleeps = true;
                have_work.wait(lock, [this] { return queued > 0 || stopping; });
                thread_sleeps = false;
            }
            if (queued == 0) return;  // stopping with nothing left
            const Slot& slot = slots[next_out];
            lock.unlock();
            analyze_slot(slot);
            lock.lock();
            next_out = (next_out + 1) % kSlots;
            --queued;
            if (owner_waits) have_room.notify_one();
        }
    }

    void analyze_slot(const Slot& slot) {
        const float* right = slot.channels == 2 ? slot.right.data() : slot.left.data();
        for (int i = 0, at = 0; i < slot.call_count; at += slot.calls[i++])
            analyze_in_line(*slot.form, rg, slot.left.data() + at, right + at, static_cast<std::size_t>(slot.calls[i]));
    }

    void give(const RgVariant& form, const float* left, const float* right, int count, int channels) {
        if (open && !slots[next_in].takes(form, count, channels)) submit();
        if (!open) {
            // The slot after the queued ones is not the thread's while one is free.
            wait_until([this] { return queued < kSlots; });
            Slot& fresh = slots[next_in];
            fresh.call_count = fresh.filled = 0;
            fresh.channels = channels;
            fresh.form = &form;
            open = true;
        }
        Slot& slot = slots[next_in];
        std::copy_n(left, count, slot.left.data() + slot.filled);
        if (channels == 2) std::copy_n(right, count, slot.right.data() + slot.filled);
        slot.filled += count;
        slot.calls[slot.call_count++] = count;
    }

    void wait() {
        if (open) submit();
        wait_until([this] { return queued == 0; });
    }

    void stop() {
        wait();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        have_work.notify_one();
        thread.join();
    }

    void submit() {
        next_in = (next_in + 1) % kSlots;
        open = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (++queued >= kWakeAt && thread_sleeps) have_work.notify_one();
    }

    template <class Done>
    void wait_until(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        if (done()) return;
        if (thread_sleeps) have_work.notify_one();  // fewer than kWakeAt may wait
        owner_waits = true;
        have_room.wait(lock, done);
        owner_waits = false;
    }

    ReplayGainState& rg;
    std::array<Slot, kSlots> slots;
    int next_in = 0;    // owner only
    bool open = false;  // owner only: slots[next_in] takes calls
    int next_out = 0;   // thread only
    int queued = 0;
    bool stopping = false;
    bool thread_sleeps = false;
    bool owner_waits = false;
    std::mutex mutex;
    std::condition_variable have_work, have_room;
    std::thread thread;
};

ReplayGainState::ReplayGainState() = default;

ReplayGainState::~ReplayGainState() { rg_use_worker(*this, false); }

int rg_use_worker(ReplayGainState& rg, bool on) {
    if (!on) {
        if (rg.worker) rg.worker->stop();
        rg.worker.reset();
        return 1;
    }
    if (rg.worker) return 1;
    std::unique_ptr<RgWorker> worker(new (std::nothrow) RgWorker(rg));
    if (!worker) return 0;
    try {
        worker->thread = std::thread([w = worker.get()] { w->run(); });
    } catch (const std::system_error&) {
        return 0;
    }
    rg.worker = std::move(worker);
    return 1;
}

void rg_wait(ReplayGainState& rg) {
    if (rg.worker) rg.worker->wait();
}

int rg_analyze_with(const RgVariant& form, ReplayGainState& rg, const float* left, const float* right,
                    std::size_t count, int channels) {
    if (count == 0) return 1;
    if (channels == 1) right = left;
    else if (channels != 2) return 0;
    if (rg.rows.yule == nullptr || rg.window_samples <= 0) return 0;
    if (rg.worker && count <= kRgWorkerCall) {
        rg.worker->give(form, left, right, static_cast<int>(count), channels);
        return 1;
    }
    rg_wait(rg);
    analyze_in_line(form, rg, left, right, count);
    return 1;
}

int rg_analyze(ReplayGainState& rg, const float* left, const float* right, std::size_t count, int channels) {
    static const RgVariant& best = supported().best();
    return rg_analyze_with(best, rg, left, right, count, channels);
}

std::span<const RgVariant> rg_variants() { return supported().all(); }

float rg_title_gain(ReplayGainState& rg) {
    rg_wait(rg);
    const float gain = gain_from_histogram(rg.title_histogram.data());
    for (int i = 0; i < kRgHistogramSize; ++i) rg.album_histogram[i] += rg.title_histogram[i];
    rg.title_histogram.fill(0);
    clear_filters(rg);
    return gain;
}

float rg_album_gain(ReplayGainState& rg) {
    rg_wait(rg);
    return gain_from_histogram(rg.album_histogram.data());
}

void rg_track_peak(ReplayGainState& rg, const float* left, const float* right, int count, int channels) {
    float peak = rg.peak_sample;
    for (int i = 0; i < count; ++i) {
        if (left[i] > peak) peak = left[i];
        else if (-left[i] > peak) peak = -left[i];
    }
    if (channels == 2 && right != nullptr)
        for (int i = 0; i < count; ++i) {
            if (right[i] > peak) peak = right[i];
            else if (-right[i] > peak) peak = -right[i];
        }
    rg.peak_sample = peak;
}

void rg_finish_track(ReplayGainState& rg, int replaygain_on, int peak_search_on, float input_scale) {
    if (replaygain_on) rg.radio_gain = static_cast<int>(std::floor(10.0 * rg_title_gain(rg) + 0.5));
    if (peak_search_on) {
        // A silent track has no peak; keep the margin finite.
        const double peak = std::max<double>(rg.peak_sample, 1e-10);
        rg.safe_gain_change = static_cast<int>(std::ceil(200.0 * std::log10(peak / 32767.0)));
        if (rg.safe_gain_change > 0 && (input_scale == 1.0f || input_scale == 0.0f))
            rg.safe_scale = static_cast<float>(std::floor(32767.0 / peak * 100.0) / 100.0);
        else
            rg.safe_scale = -1.0f;
    }
}

}  // namespace tuvo::enc

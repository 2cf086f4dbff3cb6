/*
 * Every recipe of the registry, run by the capture runner inside the embedded engine on
 * arguments of every wrong type and count. The client functions are not loaded here: a
 * stand-in takes each member's place (wyr_test_probe with the member's replacement
 * handler, the stand-in as the engine's handler). The stand-in notes the arguments it
 * finds, makes the text of an object with __toString in place as the engine's parser
 * does, reports a warning and returns, throws or bails out. Whatever the recipe, the
 * application must see exactly what it sees without the agent: the same arguments
 * reaching the client, the same result or exception, the same diagnostics, the same
 * number of __toString calls; and a bailout must still reach the engine's try block.
 */
#include "ext_engine_env.h"
#include "instrumentation/instrumentation.h"
#include "wyr_spans.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include "zend_exceptions.h"
}

namespace {

/* ---- the stand-in for a client's handler -------------------------------------------------- */

enum client_act {
    CLIENT_RETURNS,
    CLIENT_THROWS,
    CLIENT_BAILS_OUT
};

client_act client_act_now = CLIENT_RETURNS;
int client_calls = 0;
/* What the stand-in saw, appended without objects that have destructors: it may bail out. */
char client_seen[4096];

void seen_add(const char *text)
{
    size_t used = strlen(client_seen);
    snprintf(client_seen + used, sizeof client_seen - used, "%s", text);
}

void ZEND_FASTCALL client_handler(INTERNAL_FUNCTION_PARAMETERS)
{
    client_calls++;
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    char part[256];
    snprintf(part, sizeof part, "%u:", count);
    seen_add(part);
    for (uint32_t i = 1; i <= count; i++) {
        zval *arg = ZEND_CALL_ARG(execute_data, i);
        ZVAL_DEREF(arg);
        switch (Z_TYPE_P(arg)) {
        case IS_LONG:
            snprintf(part, sizeof part, " int %ld", (long)Z_LVAL_P(arg));
            break;
        case IS_DOUBLE:
            snprintf(part, sizeof part, " float %g", Z_DVAL_P(arg));
            break;
        case IS_STRING:
            snprintf(part, sizeof part, " string '%.100s'", Z_STRVAL_P(arg));
            break;
        case IS_ARRAY:
            snprintf(part, sizeof part, " array(%u)", zend_hash_num_elements(Z_ARRVAL_P(arg)));
            break;
        case IS_OBJECT:
            snprintf(part, sizeof part, " %s", ZSTR_VAL(Z_OBJCE_P(arg)->name));
            if (Z_OBJCE_P(arg)->__tostring) {
                /* As the engine's parser takes an object as a text: in place. */
                zend_string *text = zval_try_get_string_func(arg);
                if (text) {
                    zval_ptr_dtor(arg);
                    ZVAL_STR(arg, text);
                }
            }
            break;
        default:
            snprintf(part, sizeof part, " %s", zend_zval_type_name(arg));
            break;
        }
        seen_add(part);
    }
    seen_add(";");
    if (client_act_now == CLIENT_BAILS_OUT) {
        zend_bailout();
    }
    php_error_docref(NULL, E_WARNING, "the client saw %u arguments", count);
    if (client_act_now == CLIENT_THROWS) {
        zend_throw_exception(zend_ce_exception, "the client refused", 7);
        return;
    }
    RETVAL_LONG(count * 10);
}

/* ---- argument lists ------------------------------------------------------------------------ */

/* One value of each type; WyrTexty has __toString. */
const char *const wrong_values[] = {
    "null", "true", "false", "7", "-2.5", "'text'", "[1, 'two']", "new stdClass", "new WyrTexty",
};

/* How many letters a parse format has. */
uint32_t format_letters(const char *format)
{
    uint32_t n = 0;
    for (const char *f = format; *f; f++) {
        n += *f != '|' && *f != '!';
    }
    return n;
}

/* The argument lists for a recipe: each wrong value repeated as often as each of its
 * formats has letters (two for a member without formats), none, and too many. */
std::vector<std::string> argument_lists(const capture_recipe &recipe)
{
    std::vector<uint32_t> counts;
    for (const capture_format &f : recipe.formats) {
        if (f.format) {
            counts.push_back(format_letters(f.format));
        }
    }
    if (counts.empty()) {
        counts.push_back(2);
    }
    std::vector<std::string> lists = {"", "'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'"};
    for (uint32_t count : counts) {
        for (const char *value : wrong_values) {
            std::string list;
            for (uint32_t i = 0; i < count; i++) {
                list += i ? ", " : "";
                list += value;
            }
            lists.push_back(list);
        }
    }
    return lists;
}

/* What the application sees of one call of the probe with these arguments. */
std::string application_view(const std::string &arguments)
{
    client_seen[0] = 0;
    std::string code =
        "(function () {"
        "  $log = [];"
        "  set_error_handler(function ($no, $text) use (&$log) { $log[] = \"$no $text\"; return true; });"
        "  WyrTexty::$made = 0;"
        "  try { $out = var_export(wyr_test_probe(" +
        arguments +
        "), true); }"
        "  catch (Throwable $e) { $out = get_class($e) . ': ' . $e->getMessage(); }"
        "  restore_error_handler();"
        "  return $out . ' | ' . implode(' / ', $log) . ' | texts made ' . WyrTexty::$made;"
        "})()";
    zval out;
    if (!wyr_test_eval(code.c_str(), &out)) {
        return "<did not run>";
    }
    std::string view = Z_TYPE(out) == IS_STRING ? std::string(Z_STRVAL(out), Z_STRLEN(out)) : "<no text>";
    zval_ptr_dtor(&out);
    return std::string(client_seen) + " | " + view;
}

/* The spans of the entry's row among the finished ones and the open chain. */
int row_spans(const instrumentation_row *row, int *open)
{
    int found = 0;
    *open = 0;
    auto of_row = [row](span_node *s) {
        return s->detail.function_name &&
               strncmp(s->detail.function_name, row->recorded_function, strlen(row->recorded_function)) ==
                   0 &&
               strcmp(s->detail.component, row->component) == 0;
    };
    for (span_node *s = WYR_G(finished_spans); s; s = s->next) {
        found += of_row(s);
    }
    for (span_node *s = WYR_G(current_span); s; s = s->parent) {
        if (of_row(s)) {
            found++;
            (*open)++;
        }
    }
    return found;
}

/* How a call of an instrumented function is taken: recorded as a span, followed in a
 * tracked request without a span (no room left under the span limit), or untracked. */
struct request_mode {
    const char *what;
    uint32_t tracking;
    int32_t span_limit;
};

const request_mode request_modes[] = {
    {"recorded", 1, 1000000},
    {"tracked, not recorded", 1, 0},
    {"untracked", 0, 1000000},
};

class CaptureRecipes : public ::testing::Test {
protected:
    zend_function *probe = nullptr;
    instrumentation_handler probe_handler = nullptr;
    uint32_t saved_tracking = 0;
    int32_t saved_internal = 0, saved_span_limit = 0;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(
            wyr_test_run("if (!class_exists('WyrTexty', false)) {"
                         "  eval('class WyrTexty { public static $made = 0;"
                         "    public function __toString(): string { self::$made++; return \"texty\"; } }');"
                         "}"),
            1);
    }

    void SetUp() override
    {
        probe = (zend_function *)zend_hash_str_find_ptr(EG(function_table), "wyr_test_probe",
                                                        sizeof("wyr_test_probe") - 1);
        ASSERT_NE(probe, nullptr);
        probe_handler = probe->internal_function.handler;
        saved_tracking = WYR_G(tracking_enabled);
        saved_internal = WYR_G(track_zend_execute_internal);
        saved_span_limit = WYR_G(span_limit);
        wyr_test_spans_reset();
    }

    void TearDown() override
    {
        probe->internal_function.handler = probe_handler;
        wyr_test_spans_reset();
        WYR_G(tracking_enabled) = saved_tracking;
        WYR_G(track_zend_execute_internal) = saved_internal;
        WYR_G(span_limit) = saved_span_limit;
        client_act_now = CLIENT_RETURNS;
    }

    static void mode_set(const request_mode &mode)
    {
        WYR_G(tracking_enabled) = mode.tracking;
        WYR_G(track_zend_execute_internal) = 1;
        WYR_G(span_limit) = mode.span_limit;
    }

    /* The probe becomes the entry's function, the stand-in its engine handler. */
    void bind(instrumentation_entry *e) const
    {
        *e->slot = e;
        e->saved_handler = client_handler;
        probe->internal_function.handler = e->replacement;
    }

    static void unbind(instrumentation_entry *e)
    {
        *e->slot = NULL;
        e->saved_handler = NULL;
    }
};

TEST_F(CaptureRecipes, EveryRecipeLeavesWhatTheApplicationSeesAsItIs)
{
    std::map<std::string, std::string> without_agent;
    for (client_act act : {CLIENT_RETURNS, CLIENT_THROWS}) {
        client_act_now = act;
        for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next) {
            for (const std::string &arguments : argument_lists(e->row->recipe)) {
                std::string key = std::to_string(act) + arguments;
                if (!without_agent.count(key)) {
                    probe->internal_function.handler = client_handler;
                    WYR_G(tracking_enabled) = 0;
                    without_agent[key] = application_view(arguments);
                }
            }
        }
    }

    uint32_t walked = 0;
    for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next, walked++) {
        const instrumentation_row *row = e->row;
        bool spans = !(row->recipe.flags & RECIPE_NO_SPAN);
        for (const request_mode &mode : request_modes) {
            for (client_act act : {CLIENT_RETURNS, CLIENT_THROWS}) {
                client_act_now = act;
                for (const std::string &arguments : argument_lists(row->recipe)) {
                    SCOPED_TRACE(std::string(row->key) + ", " + mode.what + ", the client " +
                                 (act == CLIENT_THROWS ? "throws" : "returns") + ": (" + arguments + ")");
                    wyr_test_spans_reset();
                    bind(e);
                    mode_set(mode);
                    client_calls = 0;
                    std::string view = application_view(arguments);
                    WYR_G(tracking_enabled) = 0;
                    unbind(e);
                    probe->internal_function.handler = probe_handler;
                    EXPECT_EQ(view, without_agent[std::to_string(act) + arguments]);
                    EXPECT_EQ(client_calls, 1);
                    int open = 0;
                    int recorded = row_spans(row, &open);
                    EXPECT_EQ(recorded, spans && mode.span_limit > 0 && mode.tracking ? 1 : 0);
                    EXPECT_EQ(open, 0);
                }
            }
        }
    }
    EXPECT_EQ(walked, (uint32_t)INSTRUMENTATION_ENTRY_COUNT);
}

/* Calls the probe on a frame of its own, outside the executor, as the engine calls an
 * internal function; true when a bailout came out of the call, the engine's try block
 * and its current frame as they were. */
bool call_bailing_out(zend_function *probe, zval *args, uint32_t count, bool *restored)
{
    zend_execute_data *frame = zend_vm_stack_push_call_frame(ZEND_CALL_TOP_FUNCTION, probe, count, NULL);
    for (uint32_t i = 0; i < count; i++) {
        ZVAL_COPY(ZEND_CALL_ARG(frame, i + 1), &args[i]);
    }
    zend_execute_data *outer = EG(current_execute_data);
    frame->prev_execute_data = outer;
    EG(current_execute_data) = frame;
    JMP_BUF *outer_bailout = EG(bailout);
    zval result;
    ZVAL_UNDEF(&result);
    bool bailed_out = false;
    zend_try
    {
        probe->internal_function.handler(frame, &result);
    }
    zend_catch
    {
        bailed_out = true;
    }
    zend_end_try();
    *restored = EG(bailout) == outer_bailout;
    EG(current_execute_data) = outer;
    zend_vm_stack_free_args(frame);
    zend_vm_stack_free_call_frame(frame);
    zval_ptr_dtor(&result);
    return bailed_out;
}

TEST_F(CaptureRecipes, ABailoutOfTheClientGoesOnToTheEnginesTryBlock)
{
    client_act_now = CLIENT_BAILS_OUT;
    bool gc_was_protected = gc_protected();
    bool unclean = CG(unclean_shutdown);
    for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next) {
        const instrumentation_row *row = e->row;
        bool spans = !(row->recipe.flags & RECIPE_NO_SPAN);
        for (const request_mode &mode : request_modes) {
            for (const char *list : {"[]", "[7, 7, 7]", "[new WyrTexty, new WyrTexty, new WyrTexty]",
                                     "['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l']"}) {
                SCOPED_TRACE(std::string(row->key) + ", " + mode.what + ": " + list);
                zval args;
                ASSERT_EQ(wyr_test_eval(list, &args), 1);
                std::vector<zval> values;
                zval *value;
                ZEND_HASH_FOREACH_VAL(Z_ARRVAL(args), value) {
                    values.push_back(*value);
                }
                ZEND_HASH_FOREACH_END();
                wyr_test_spans_reset();
                bind(e);
                mode_set(mode);
                client_calls = 0;
                client_seen[0] = 0;
                bool restored = false;
                bool bailed_out = call_bailing_out(probe, values.data(), (uint32_t)values.size(), &restored);
                WYR_G(tracking_enabled) = 0;
                unbind(e);
                zval_ptr_dtor(&args);
                EXPECT_TRUE(bailed_out);
                EXPECT_TRUE(restored);
                EXPECT_EQ(client_calls, 1);
                /* The span stays open until request end closes it. */
                int open = 0;
                EXPECT_EQ(row_spans(row, &open), spans && mode.span_limit > 0 && mode.tracking ? 1 : 0);
                EXPECT_EQ(open, spans && mode.span_limit > 0 && mode.tracking ? 1 : 0);
            }
        }
    }
    /* The bailouts marked the engine as on its way out; this test engine goes on. */
    gc_protect(gc_was_protected);
    CG(unclean_shutdown) = unclean;
}

} // namespace

/*
 * What every capture callback shares: naming the span after its registry row, the
 * generic callback that records names only, and readers of the call's arguments that
 * neither convert them nor report anything.
 */
#include "instrumentation/instrumentation.h"

/* The names are the registry row's own texts: a kept span costs no copies of them. */
void capture_begin(instrumentation_entry *entry, span_node *node)
{
    const instrumentation_row *row = entry->row;
    span_detail_set_call_constant(&node->detail, row->recorded_class, row->recorded_function, row->component,
                         row->operation_flag);
    span_detail_set_keep(&node->detail, 1);
}

void capture_generic(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                     span_node *node)
{
    capture_begin(entry, node);
    span_detail_clear_kind(&node->detail);
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

zval *arg_value(zend_execute_data *execute_data, uint32_t n)
{
    if (!execute_data || n == 0 || n > ZEND_CALL_NUM_ARGS(execute_data)) {
        return NULL;
    }
    zval *value = ZEND_CALL_ARG(execute_data, n);
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? NULL : value;
}

zend_string *arg_string(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : NULL;
}

zend_long *arg_long(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_LONG ? &Z_LVAL_P(value) : NULL;
}

HashTable *arg_array(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value) : NULL;
}

zend_object *arg_object(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_OBJECT ? Z_OBJ_P(value) : NULL;
}

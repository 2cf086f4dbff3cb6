/* The exporter's answer to the handshake as a plain record, and the rule that decides
 * from it whether a request is tracked. Engine-free: the handshake fills the record, the
 * module applies it. */
#ifndef WYR_ADMISSION_H
#define WYR_ADMISSION_H
#include <stdint.h>

/* Statuses with which the exporter admits a request. */
#define WYR_STATUS_ADMITTED 911
#define WYR_STATUS_ADMITTED_LIMITED 920

/* The texts are C-heap copies (NULL when the member is missing or not a string, or no
 * memory was left), each ending at its first NUL. Nothing is set unless `is_object`. */
struct exporter_reply {
    int is_object;         /* the reply decoded to a JSON object */
    int status_is_integer; /* "instance.status" is a JSON integer */
    int64_t status;
    char *instance_id;                 /* "instance.id" */
    char *normalised_transaction_name; /* "normalised.txn.name" */
    char *app_id;                      /* "app.id" */
    char *rum_snippet;                 /* "webtransaction.rum.snippet" */
    float sql_stacktrace_threshold;    /* seconds; 0 when missing or not a number */
};

/* 1 when the reply admits the request: an object whose status is one of the admitting
 * integers and whose instance id is a non-empty text. */
int exporter_reply_admits(const exporter_reply *reply);
/* Frees the texts the record still owns and empties it. */
void exporter_reply_free(exporter_reply *reply);

#endif

// Identifiers of the status window's dialog template and its controls.
#define IDD_STATISTICS 101
#define IDC_AVG_SEND_BPS 1001
#define IDC_AVG_RECV_BPS 1002
#define IDC_CUR_SEND_BPS 1003
#define IDC_CUR_RECV_BPS 1004
#define IDC_CONNECTION 1005
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

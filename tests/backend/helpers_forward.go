package main

// The workspace's helper API in front of the backend: with VELTRANE_TEST_HELPERS_UPSTREAM set to
// a fake workspace's address ("http://127.0.0.1:PORT"), every request under /v1/helpers/ other
// than the backend's own routes there (GET /v1/helpers/roots) is passed on to it unchanged (method,
// path, query, headers, body) and its answer streamed back as it comes, so a helper paired with
// this address finds the whole workspace at one address, long polls included.
//
// The helper signs its calls "Helper <secret>", which is no backend token: the forwarded routes
// skip the middleware that refuses unverifiable tokens, and the body-size limit, which would
// otherwise read ahead of the upstream.

import (
	"io"
	"log"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"

	"github.com/pocketbase/pocketbase/apis"
	"github.com/pocketbase/pocketbase/core"
)

const helpersUpstreamVariable = "VELTRANE_TEST_HELPERS_UPSTREAM"

func registerHelpersForward(se *core.ServeEvent) {
	upstream := os.Getenv(helpersUpstreamVariable)
	if upstream == "" {
		return
	}
	target, err := url.Parse(upstream)
	if err != nil || target.Scheme == "" || target.Host == "" {
		log.Fatalf("%s is not an address: %q", helpersUpstreamVariable, upstream)
	}
	proxy := &httputil.ReverseProxy{
		Rewrite: func(r *httputil.ProxyRequest) {
			r.SetURL(target)
			if r.In.Body != nil && r.In.Body != http.NoBody {
				r.Out.Body = &readOnce{r.In.Body, false}
			}
		},
		// Every piece of an answer goes on at once: a long poll's late answer is not held back.
		FlushInterval: -1,
		ErrorHandler: func(w http.ResponseWriter, r *http.Request, err error) {
			log.Printf("forwarding %s %s: %v", r.Method, r.URL.Path, err)
			w.Header().Set("Content-Type", "application/json")
			w.WriteHeader(http.StatusBadGateway)
			_, _ = w.Write([]byte(`{"detail":"The workspace could not be reached."}`))
		},
	}
	se.Router.Any("/v1/helpers/{path...}", func(e *core.RequestEvent) error {
		proxy.ServeHTTP(e.Response, e.Request)
		return nil
	}).Unbind(rejectInvalidTokensId, apis.DefaultBodyLimitMiddlewareId)
}

// readOnce ends at the first end of its body for good. The router's request bodies start over
// after their end (for handlers that read them twice), and the proxy would send them twice.
type readOnce struct {
	body  io.ReadCloser
	ended bool
}

func (r *readOnce) Read(p []byte) (int, error) {
	if r.ended {
		return 0, io.EOF
	}
	n, err := r.body.Read(p)
	if err == io.EOF {
		r.ended = true
	}
	return n, err
}

func (r *readOnce) Close() error { return r.body.Close() }

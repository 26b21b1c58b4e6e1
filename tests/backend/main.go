// The test backend: a real PocketBase server, embedded as a library, with the collections, access
// rules and web-application endpoints that the agent host talks to. The C++ test harness
// (tests/support/pocketbase.*) builds this program once per build tree and starts one server per
// test fixture on a free loopback port with a temporary data folder:
//
//	testbackend superuser upsert EMAIL PASSWORD --dir DATA
//	testbackend serve --http 127.0.0.1:PORT --dir DATA
//
// The collections come from migrations (collections.go), the endpoints from hooks (routes.go);
// VELTRANE_TEST_HELPERS_UPSTREAM puts a fake workspace's helper API behind /v1/helpers/
// (helpers_forward.go).
package main

import (
	"log"

	"github.com/pocketbase/pocketbase"
	"github.com/pocketbase/pocketbase/core"
)

func main() {
	app := pocketbase.New()
	registerWriteLog(app)

	app.OnServe().BindFunc(func(se *core.ServeEvent) error {
		registerRoutes(se)
		registerWriteLogRoutes(se)
		return se.Next()
	})

	if err := app.Start(); err != nil {
		log.Fatal(err)
	}
}

package main

// A superuser-only log of the record creations and updates of the chat collections, with the
// server's time of each, for tests that measure how a client spreads its writes over time:
//
//	GET /api/test/writes            {"items": [{"collection", "action", "id", "at"}...]}
//	DELETE /api/test/writes         empties the log
//
// Record hooks fill it after each write succeeds, so every entry of a batch counts on its own. `at` is Unix milliseconds.

import (
	"net/http"
	"sync"
	"time"

	"github.com/pocketbase/pocketbase/apis"
	"github.com/pocketbase/pocketbase/core"
)

type recordWrite struct {
	Collection string `json:"collection"`
	Action     string `json:"action"`
	Id         string `json:"id"`
	At         int64  `json:"at"`
}

var (
	writesMu sync.Mutex
	writes   []recordWrite
)

func noteWrite(action string) func(e *core.RecordEvent) error {
	return func(e *core.RecordEvent) error {
		writesMu.Lock()
		writes = append(writes, recordWrite{
			Collection: e.Record.Collection().Name,
			Action:     action,
			Id:         e.Record.Id,
			At:         time.Now().UnixMilli(),
		})
		writesMu.Unlock()
		return e.Next()
	}
}

func registerWriteLog(app core.App) {
	app.OnRecordAfterCreateSuccess("ai_chat_sessions", "ai_chat_messages").BindFunc(noteWrite("create"))
	app.OnRecordAfterUpdateSuccess("ai_chat_sessions", "ai_chat_messages").BindFunc(noteWrite("update"))
}

func registerWriteLogRoutes(se *core.ServeEvent) {
	log := se.Router.Group("/api/test/writes")
	log.Bind(apis.RequireSuperuserAuth())
	log.GET("", func(e *core.RequestEvent) error {
		writesMu.Lock()
		items := append([]recordWrite{}, writes...)
		writesMu.Unlock()
		return e.JSON(http.StatusOK, map[string]any{"items": items})
	})
	log.DELETE("", func(e *core.RequestEvent) error {
		writesMu.Lock()
		writes = nil
		writesMu.Unlock()
		return e.NoContent(http.StatusNoContent)
	})
}

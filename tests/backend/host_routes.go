package main

// The web application's endpoints for kickoffs, change requests, card calls and run usage, as the
// agent host's tests need them. Each route asks for "Bearer " and a valid token, appends the
// request ({method, path as sent, body}) to the superuser-only collection received_calls, and
// answers from records the test wrote:
//
//	GET  /v1/agent-kickoffs/mine             {"items": [the `item` of the user's agent_kickoffs, by position]}
//	POST /v1/agent-kickoffs/{id}/claim       the kickoff's `claim` when the test set one; otherwise as
//	                                         the workspace answers: the first body `device` D wins
//	                                         ({"claimed": true, "device": D}, again on repeat), any
//	                                         other gets {"claimed": false, "device": D}
//	                                         (404 without such a kickoff)
//	POST /v1/agent-kickoffs/{id}/defer       204 (404 without such a kickoff)
//	POST /v1/agent-kickoffs/{id}/permission  {"ok": true}; for a body whose phase is "ask" also
//	                                         {"question": {"id": "q-" + id}}, the card question it posted
//	POST /v1/agent-changes/{id}/answer       204
//	POST /v1/cards/{id}/heartbeat            {"ok": true}
//	*    /v1/cards/{id}/questions/{qid}      {"ok": true}
//	POST /v1/agent-runs/card/{id}/usage      {"ok": true}
//
// Every realtime subscription (POST /api/realtime) is recorded the same way, so a test can read
// the topics a client subscribed to.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"

	"github.com/pocketbase/dbx"
	"github.com/pocketbase/pocketbase/core"
	"github.com/pocketbase/pocketbase/tools/hook"
)

func registerHostRoutes(se *core.ServeEvent) {
	se.Router.Bind(&hook.Handler[*core.RequestEvent]{
		Id: "veltraneRecordRealtimeSubscriptions",
		Func: func(e *core.RequestEvent) error {
			if e.Request.Method == http.MethodPost && e.Request.URL.Path == "/api/realtime" {
				if err := recordCall(e); err != nil {
					return e.InternalServerError("", err)
				}
			}
			return e.Next()
		},
	})

	kickoffs := se.Router.Group("/v1/agent-kickoffs")
	kickoffs.BindFunc(bearerAndRecorded)
	kickoffs.GET("/mine", listMyKickoffs)
	kickoffs.POST("/{id}/claim", claimKickoff)
	kickoffs.POST("/{id}/defer", deferKickoff)
	kickoffs.POST("/{id}/permission", answerPermission)

	changes := se.Router.Group("/v1/agent-changes")
	changes.BindFunc(bearerAndRecorded)
	changes.POST("/{id}/answer", answerNoContent)

	cards := se.Router.Group("/v1/cards")
	cards.BindFunc(bearerAndRecorded)
	cards.POST("/{id}/heartbeat", answerOk)
	cards.Any("/{id}/questions/{question}", answerOk)

	runs := se.Router.Group("/v1/agent-runs")
	runs.BindFunc(bearerAndRecorded)
	runs.POST("/card/{id}/usage", answerOk)
}

// recordCall appends the request to received_calls and leaves its body readable for the handler.
func recordCall(e *core.RequestEvent) error {
	body, err := io.ReadAll(e.Request.Body)
	if err != nil {
		return err
	}
	e.Request.Body = io.NopCloser(bytes.NewReader(body))
	collection, err := e.App.FindCollectionByNameOrId("received_calls")
	if err != nil {
		return err
	}
	record := core.NewRecord(collection)
	record.Set("method", e.Request.Method)
	record.Set("path", e.Request.RequestURI)
	record.Set("body", string(body))
	return e.App.Save(record)
}

func bearerAndRecorded(e *core.RequestEvent) error {
	if !strings.HasPrefix(e.Request.Header.Get("Authorization"), "Bearer ") || e.Auth == nil {
		return e.UnauthorizedError("The request requires valid record authorization token.", nil)
	}
	if err := recordCall(e); err != nil {
		return e.InternalServerError("", err)
	}
	return e.Next()
}

func answerOk(e *core.RequestEvent) error {
	return e.JSON(http.StatusOK, map[string]any{"ok": true})
}

// answerPermission answers a kickoff's permission report; an "ask" names the question it posted.
func answerPermission(e *core.RequestEvent) error {
	var body struct {
		Phase string `json:"phase"`
	}
	if err := e.BindBody(&body); err != nil || body.Phase != "ask" {
		return answerOk(e)
	}
	question := map[string]any{"id": "q-" + e.Request.PathValue("id")}
	return e.JSON(http.StatusOK, map[string]any{"ok": true, "question": question})
}

func answerNoContent(e *core.RequestEvent) error {
	return e.NoContent(http.StatusNoContent)
}

func listMyKickoffs(e *core.RequestEvent) error {
	records, err := e.App.FindRecordsByFilter("agent_kickoffs", "user = {:user}", "position", 0, 0,
		dbx.Params{"user": e.Auth.Id})
	if err != nil {
		return e.InternalServerError("", err)
	}
	items := make([]any, 0, len(records))
	for _, record := range records {
		items = append(items, record.Get("item"))
	}
	return e.JSON(http.StatusOK, map[string]any{"items": items})
}

func findKickoff(e *core.RequestEvent) (*core.Record, error) {
	record, err := e.App.FindRecordById("agent_kickoffs", e.Request.PathValue("id"))
	if err != nil || record.GetString("user") != e.Auth.Id {
		return nil, e.NotFoundError("", nil)
	}
	return record, nil
}

func claimKickoff(e *core.RequestEvent) error {
	record, err := findKickoff(e)
	if err != nil {
		return err
	}
	if claim := record.Get("claim"); claim != nil && fmt.Sprint(claim) != "null" && fmt.Sprint(claim) != "" {
		return e.JSON(http.StatusOK, claim)
	}
	var body struct {
		Device string `json:"device"`
	}
	_ = json.NewDecoder(e.Request.Body).Decode(&body)
	// The first claim wins, decided under the app's write lock of one record update.
	kickoffClaimMu.Lock()
	defer kickoffClaimMu.Unlock()
	fresh, err := e.App.FindRecordById("agent_kickoffs", record.Id)
	if err != nil {
		return e.InternalServerError("", err)
	}
	winner := fresh.GetString("claimed_by")
	if winner == "" {
		winner = body.Device
		fresh.Set("claimed_by", winner)
		if err := e.App.Save(fresh); err != nil {
			return e.InternalServerError("", err)
		}
	}
	return e.JSON(http.StatusOK, map[string]any{"claimed": winner == body.Device, "device": winner})
}

var kickoffClaimMu sync.Mutex

func deferKickoff(e *core.RequestEvent) error {
	if _, err := findKickoff(e); err != nil {
		return err
	}
	return e.NoContent(http.StatusNoContent)
}
